/*
 * Reads the saved shared-folder setting and decides whether it still counts. A file passes through
 * read and fromJson into a Saved, and active then drops the one that isLegacyAutoShare recognises.
 * Paths are handled purely as text; the disk is not consulted about them.
 */
#include "protocol/FilesFolderSetting.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "base/JsonFile.h"

namespace tavrin::FilesFolderSetting {

std::optional<Saved> read(const std::filesystem::path& file) {
  return fromJson(JsonFile::read(file).object);
}

std::optional<Saved> fromJson(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  auto path = j.find("path");
  if (path == j.end() || !path->is_string() || path->get<std::string>().empty()) return std::nullopt;
  auto flag = j.find("explicit");
  // A missing or non-boolean "explicit" counts as false, which leaves the path open to the legacy
  // test.
  return Saved{path->get<std::string>(), flag != j.end() && flag->is_boolean() && flag->get<bool>()};
}

bool isLegacyAutoShare(const std::string& path, bool isExplicit) {
  if (isExplicit) return false;
  std::vector<std::string> pieces;
  size_t start = 0;
  // The bound includes path.size() so that the last piece is handled too; start then moves one
  // past the end and the loop stops.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string piece = path.substr(start, slash - start);
    start = slash + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // A ".." at the root has nothing to remove and is dropped.
      if (!pieces.empty()) pieces.pop_back();
      continue;
    }
    for (auto& c : piece)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    pieces.push_back(piece);
  }
  // At least one folder must precede the pair: "/home/ana/Documents/x/../Tavrin MVP/" matches,
  // "/Documents/Tavrin MVP" does not.
  return pieces.size() >= 3 && pieces[pieces.size() - 2] == "documents" && pieces.back() == "tavrin mvp";
}

std::optional<std::string> active(const std::optional<Saved>& saved) {
  if (!saved || isLegacyAutoShare(saved->path, saved->isExplicit)) return std::nullopt;
  return saved->path;
}

std::string abbreviated(const std::string& path, std::string home) {
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (path == home) return "~";
  // The added slash keeps siblings out: with home "/home/ana", "/home/anabel" stays whole while
  // "/home/ana/x" becomes "~/x".
  if (home != "/" && path.rfind(home + "/", 0) == 0) return "~" + path.substr(home.size());
  return path;
}

}  // namespace tavrin::FilesFolderSetting
