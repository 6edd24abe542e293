/*
 * Turns statvfs block counts into a signed byte count of the space open to unprivileged processes.
 */
#include "platform/Volume.h"

#include <sys/statvfs.h>

#include <limits>

namespace tavrin::Volume {

std::optional<int64_t> availableCapacity(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  unsigned long long bytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
  // A larger count would turn negative in the cast, so it is capped.
  if (bytes > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()))
    return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(bytes);
}

}  // namespace tavrin::Volume
