#pragma once
// The files in updates/, shared with the app: the folder is private when we make it.
// Any thread: the folder list locks itself.
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "base/Status.h"

namespace tavrin::UpdateFiles {

// The updates folders a host has already said other users can read: each is said once.
// Any thread.
class ReportedFolders {
 public:
  // True the first time only.
  bool firstTime(const std::filesystem::path& folder);

 private:
  std::mutex lock_;
  std::set<std::string> folders_;
};

// Creates updates/ (0700) when missing, an existing one keeping its mode, then writes
// pretty-printed JSON with sorted keys atomically, mode 0600.
Status write(const nlohmann::json& dictionary, const std::filesystem::path& url, ReportedFolders& reported);

}  // namespace tavrin::UpdateFiles
