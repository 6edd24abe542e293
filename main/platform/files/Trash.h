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
// When an item went to the Trash: seconds since 1970 on the caller's clock (its run loop's), and
// the local time zone's offset from UTC then, in seconds; the record holds the local time.
struct DeletionDate {
  double at = 0;
  long utcOffset = 0;
};

// Moves the item (a symbolic link itself, not its target) into the Trash with its
// .trashinfo record and returns where it went.
Result<std::filesystem::path> moveToTrash(const std::filesystem::path& path, const DeletionDate& date);

}  // namespace tavrin::Trash
