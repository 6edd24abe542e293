#include "basics/UpdateFiles.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/JsonFile.h"
#include "basics/Log.h"
#include "basics/TavrinShared.h"

namespace tavrin::UpdateFiles {

namespace {

namespace fs = std::filesystem;

// Made private when we create it. One that exists is the user's choice and is left as
// it is; that others can read it is said once per folder.
void makeFolder(const fs::path& d, ReportedFolders& reported) {
  struct stat st {};
  if (::stat(d.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) && (st.st_mode & (S_IRGRP | S_IROTH))) {
      if (reported.firstTime(d)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        log("updates folder " + d.string() + " can be read by other users (mode " + mode +
            "); left as it is");
      }
    }
    return;
  }
  fs::create_directories(d.parent_path());
  if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), d.string());
}

}  // namespace

bool ReportedFolders::firstTime(const fs::path& folder) {
  std::lock_guard<std::mutex> lock(lock_);
  return folders_.insert(folder.string()).second;
}

Status write(const nlohmann::json& dictionary, const std::filesystem::path& url, ReportedFolders& reported) {
  try {
    makeFolder(TavrinShared::updatesDir(), reported);
  } catch (const std::exception& e) {
    return statusFrom(e);
  }
  return JsonFile::write(dictionary, url);
}

}  // namespace tavrin::UpdateFiles
