#pragma once
// files-folder.json, the folder of the user's that the guest may share, as the host and the
// main app read it: {"path": text, "explicit": bool}. An older build saved Documents/Tavrin MVP
// without asking; that setting is read but no longer shared.
// Any thread.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tavrin::FilesFolderSetting {

struct Saved {
  std::string path;
  bool isExplicit = false;
};

// The file's content, read as every state file is; absent when it is missing, unreadable,
// larger than JsonFile's limit, or not a JSON object with a non-empty text "path".
std::optional<Saved> read(const std::filesystem::path& file);
// The same, from the file already read as JSON.
std::optional<Saved> fromJson(const nlohmann::json& j);
bool isLegacyAutoShare(const std::string& path, bool isExplicit);
// The saved folder unless it is the legacy default.
std::optional<std::string> active(const std::optional<Saved>& saved);
// A path as the user reads it: home and what lies below it with "~".
std::string abbreviated(const std::string& path, std::string home);

}  // namespace tavrin::FilesFolderSetting
