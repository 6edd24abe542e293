#pragma once
// The freedesktop Trash: the home trash under $XDG_DATA_HOME/Trash, or the volume's own
// trash folder when the item lies on another file system.
// Any thread.
#include <filesystem>

#include "base/Status.h"

namespace tavrin::Trash {

// The home trash folder ($XDG_DATA_HOME/Trash).
std::filesystem::path homeTrash();
// True when path lies inside the home trash or inside a volume's trash folder.
bool isInTrash(const std::filesystem::path& path);
// Moves the item (a symbolic link itself, not its target) into the Trash with its
// .trashinfo record and returns where it went.
Result<std::filesystem::path> moveToTrash(const std::filesystem::path& path);

}  // namespace tavrin::Trash
