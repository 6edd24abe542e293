/*
 * Reads machine and volume figures from the system on each call, with a fallback value where a
 * query fails.
 */
#include "platform/foundation/HostFacts.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <limits>

namespace tavrin::HostFacts {

int processorCount() {
  // Counts configured processors, including any that are offline.
  long n = ::sysconf(_SC_NPROCESSORS_CONF);
  return n > 0 ? static_cast<int>(n) : 1;
}

uint64_t physicalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

std::optional<int64_t> availableCapacity(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // Two 64-bit factors can overflow 64 bits, so the product is formed in 128 and then capped.
  unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
  if (bytes > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()))
    return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(bytes);
}

}  // namespace tavrin::HostFacts
