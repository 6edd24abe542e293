#pragma once
// The folder of the user's that the guest may share, kept in files-folder.json.
// An older build saved Documents/Tavrin MVP without asking; that setting is read but
// no longer shared. Every value is read afresh on each use.
// Any thread.
#include <filesystem>
#include <optional>
#include <string>

#include "base/Status.h"

namespace tavrin::TavrinShared {

struct SavedFilesFolder {
  std::string path;
  bool isExplicit = false;
};

// Absent when the file is missing, is not a JSON object, or has no non-empty text "path".
std::optional<SavedFilesFolder> savedFilesFolder();
// The saved folder, legacy default or not.
std::optional<std::filesystem::path> filesFolder();
// The saved folder unless it is the legacy default.
std::optional<std::filesystem::path> activeSharedFolder();
bool legacyAutoShareIgnored();
// ~/Tavrin: offered as the default choice; the host itself never uses it.
std::filesystem::path defaultFilesFolder();

bool isLegacyAutoShare(const std::string& path, bool isExplicit);
// Stores the folder as the user's explicit choice. When it fails, the old file stays.
Status setFilesFolder(const std::filesystem::path& folder);

}  // namespace tavrin::TavrinShared
