#pragma once
// Facts about this computer that the guest's configuration and the disk-space rules
// read. Tests replace them with setOverrides().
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

struct Overrides {
  std::optional<int> processorCount;
  std::optional<uint64_t> physicalMemory;
  std::function<std::optional<int64_t>(const std::filesystem::path&)> availableCapacity;
};
// Any thread. Fields left empty keep the real answer; absent restores all of them.
void setOverrides(std::optional<Overrides> overrides);

}  // namespace tavrin::HostFacts
