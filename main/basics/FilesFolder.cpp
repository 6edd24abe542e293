#include "basics/FilesFolder.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "basics/StateFiles.h"
#include "basics/TavrinShared.h"
#include "platform/Files.h"
#include "platform/Xdg.h"

namespace tavrin::TavrinShared {

namespace fs = std::filesystem;

std::optional<SavedFilesFolder> savedFilesFolder() {
  const auto j = StateFiles::read(filesFolderFile());
  auto path = j.find("path");
  if (path == j.end() || !path->is_string() || path->get<std::string>().empty()) return std::nullopt;
  auto flag = j.find("explicit");
  return SavedFilesFolder{path->get<std::string>(),
                          flag != j.end() && flag->is_boolean() && flag->get<bool>()};
}

std::optional<fs::path> filesFolder() {
  auto saved = savedFilesFolder();
  if (!saved) return std::nullopt;
  return fs::path(saved->path);
}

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
  if (isExplicit) return false;
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string piece = path.substr(start, slash - start);
    start = slash + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!pieces.empty()) pieces.pop_back();
      continue;
    }
    for (auto& c : piece)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    pieces.push_back(piece);
  }
  return pieces.size() >= 3 && pieces[pieces.size() - 2] == "documents" && pieces.back() == "tavrin mvp";
}

Status setFilesFolder(const fs::path& folder) {
  try {
    fs::create_directories(supportDir());
    nlohmann::json j = {{"path", folder.string()}, {"explicit", true}};
    return Files::writeAtomically(filesFolderFile(), j.dump(2) + "\n", 0644);
  } catch (const std::exception& e) {
    return statusFrom(e);
  }
}

}  // namespace tavrin::TavrinShared
