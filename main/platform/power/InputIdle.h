#pragma once
// Seconds since a person last used the machine: logind's idle hint when logind answers,
// else the newest access time of the input and terminal devices.
// Any thread; each reading opens a bus connection of its own.
#include <filesystem>
#include <optional>
#include <vector>

namespace tavrin::InputIdle {

// Absent when nothing could be read (which counts as idle).
std::optional<double> secondsSinceLastInput(double now);
// The device rule alone: now minus the newest access time of the entries of the folders.
std::optional<double> secondsSinceDeviceUse(double now, const std::vector<std::filesystem::path>& folders);

}  // namespace tavrin::InputIdle
