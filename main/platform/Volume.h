#pragma once
// Free space of the volume that holds a path.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace tavrin::Volume {

// Bytes available to the user on the volume of path (f_bavail × f_frsize);
// absent when the volume cannot be asked.
std::optional<int64_t> availableCapacity(const std::filesystem::path& path);

}  // namespace tavrin::Volume
