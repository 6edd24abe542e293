#include "guestupdate/TavrinUpdate.h"

#include <sys/stat.h>

#include <system_error>

#include "basics/TavrinShared.h"
#include "platform/JsonFile.h"

namespace tavrin::TavrinUpdate {

namespace fs = std::filesystem;

fs::path dir() {
  return TavrinShared::supportDir() / "updates";
}
fs::path request() {
  return dir() / "host-request.json";
}
fs::path response() {
  return dir() / "host-response.json";
}
fs::path journal() {
  return dir() / "transaction.json";
}
fs::path maintenanceJournalLocation() {
  return dir() / "maintenance-lease.json";
}

TavrinError error(const std::string& text) {
  return TavrinError(text);
}

nlohmann::json json(const fs::path& url) {
  return JsonFile::read(url);
}

void write(const nlohmann::json& dictionary, const fs::path& url) {
  fs::path d = dir();
  fs::create_directories(d);
  // An existing folder keeps its mode only if it is already private.
  if (::chmod(d.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category(), d.string());
  JsonFile::write(dictionary, url);
}

}  // namespace tavrin::TavrinUpdate
