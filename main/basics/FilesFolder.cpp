/*
 * Keeps the user's shared-folder choice in one small JSON file: the queries all go through
 * savedFilesFolder and so agree on what counts as saved, while setFilesFolder replaces the choice.
 */
#include "basics/FilesFolder.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "base/JsonFile.h"
#include "basics/StateFiles.h"
#include "basics/TavrinShared.h"
#include "platform/files/Xdg.h"
#include "protocol/FilesFolderSetting.h"

namespace tavrin::TavrinShared {

namespace fs = std::filesystem;

std::optional<SavedFilesFolder> savedFilesFolder() {
  auto saved = FilesFolderSetting::fromJson(StateFiles::read(filesFolderFile()));
  if (!saved) return std::nullopt;
  return SavedFilesFolder{saved->path, saved->isExplicit};
}

std::optional<fs::path> filesFolder() {
  auto saved = savedFilesFolder();
  if (!saved) return std::nullopt;
  return fs::path(saved->path);
}

// Applies the same test as legacyAutoShareIgnored, so a saved folder is either returned here or
// reported there. Each call reads the file itself, so a write between the two can make them
// disagree.
std::optional<fs::path> activeSharedFolder() {
  auto saved = savedFilesFolder();
  if (!saved || isLegacyAutoShare(saved->path, saved->isExplicit)) return std::nullopt;
  return fs::path(saved->path);
}

bool legacyAutoShareIgnored() {
  auto saved = savedFilesFolder();
  return saved && isLegacyAutoShare(saved->path, saved->isExplicit);
}

fs::path defaultFilesFolder() {
  return Xdg::home() / "Tavrin";
}

bool isLegacyAutoShare(const std::string& path, bool isExplicit) {
  return FilesFolderSetting::isLegacyAutoShare(path, isExplicit);
}

Status setFilesFolder(const fs::path& folder) {
  try {
    // The support folder may not exist before the first save, and the path helpers never create
    // it.
    fs::create_directories(supportDir());
    nlohmann::json j = {{"path", folder.string()}, {"explicit", true}};
    // The app reads it too. A folder whose name is not UTF-8 is refused, never stored altered.
    return JsonFile::write(
        j, filesFolderFile(),
        {.mode = 0644, .layout = JsonFile::Layout::prettyLine, .badText = JsonFile::BadText::fail});
  } catch (const std::exception& e) {
    // create_directories throws when it fails; callers get that as a Status too.
    return statusFrom(e);
  }
}

}  // namespace tavrin::TavrinShared
