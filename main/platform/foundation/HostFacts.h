#pragma once
// Facts about this computer that the guest's configuration and the disk-space rules read.
// Any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace tavrin::HostFacts {

int processorCount();
uint64_t physicalMemory();  // bytes
// Space available to this user on the volume that holds path: f_bavail × f_frsize.
// Absent when it cannot be read.
std::optional<int64_t> availableCapacity(const std::filesystem::path& path);

// Where the host reads them from (its Context): this computer unless a test replaces one.
struct Source {
  std::function<int()> processorCount = HostFacts::processorCount;
  std::function<uint64_t()> physicalMemory = HostFacts::physicalMemory;
  std::function<std::optional<int64_t>(const std::filesystem::path&)> availableCapacity =
      HostFacts::availableCapacity;
};

}  // namespace tavrin::HostFacts
