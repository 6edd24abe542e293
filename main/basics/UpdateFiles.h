#pragma once
// The files in updates/, shared with the app: the folder is private when we make it.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/Status.h"

namespace tavrin::UpdateFiles {

// Creates updates/ (0700) when missing, an existing one keeping its mode, then writes
// pretty-printed JSON with sorted keys atomically, mode 0600.
Status write(const nlohmann::json& dictionary, const std::filesystem::path& url);

}  // namespace tavrin::UpdateFiles
