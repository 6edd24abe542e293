#pragma once
// JSON files shared with other programs: read tolerantly, written whole.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/Status.h"

namespace tavrin::JsonFile {

// The file's JSON object; any problem (missing, unreadable, not JSON, not an object)
// yields the empty object.
nlohmann::json read(const std::filesystem::path& url);
// Pretty-printed with sorted keys, replaced atomically, mode 0600. The folder must exist.
Status write(const nlohmann::json& dictionary, const std::filesystem::path& url);

}  // namespace tavrin::JsonFile
