#pragma once
// The freedesktop base folders that stand in for the user's Library folders.
// Any thread.
#include <filesystem>

#include "base/Status.h"

namespace tavrin::Xdg {

std::filesystem::path home();
std::filesystem::path dataHome();    // Application Support
std::filesystem::path configHome();  // Preferences (user defaults)
std::filesystem::path cacheHome();   // Caches
std::filesystem::path stateHome();   // State
// The per-user runtime folder: $XDG_RUNTIME_DIR, else a 0700 folder of ours in /tmp
// whose owner is checked. Created when missing. Fails when it is not safe to use.
Result<std::filesystem::path> runtimeDir();

}  // namespace tavrin::Xdg
