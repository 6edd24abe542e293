/*
 * Gives the update files shared with the main app their paths, and passes reads to StateFiles and
 * writes to UpdateFiles without changing the data or the result.
 */
#include "guestupdate/TavrinUpdate.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>

#include "basics/Log.h"
#include "basics/StateFiles.h"
#include "basics/TavrinShared.h"
#include "basics/UpdateFiles.h"

namespace tavrin::TavrinUpdate {

namespace fs = std::filesystem;

fs::path dir() {
  return TavrinShared::updatesDir();
}
fs::path request() {
  return dir() / "host-request.json";
}
fs::path response() {
  return dir() / "host-response.json";
}
// Taken whole from TavrinShared, unlike the request and response, which are named here below
// dir().
fs::path journal() {
  return TavrinShared::updateTransactionFile();
}

nlohmann::json json(const fs::path& url) {
  return StateFiles::read(url);
}

Status write(const nlohmann::json& dictionary, const fs::path& url, UpdateFiles::ReportedFolders& reported) {
  return UpdateFiles::write(dictionary, url, reported);
}

}  // namespace tavrin::TavrinUpdate
