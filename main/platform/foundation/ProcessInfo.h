#pragma once
// This process's arguments and pid, and a process's start time from /proc. Any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::ProcessInfo {

// The process's arguments, the program path included, as the kernel keeps them
// (/proc/self/cmdline), read at the first call.
std::vector<std::string> arguments();
int pid();
// When the process started, in clock ticks since boot (field 22 of /proc/PID/stat): with
// the pid it names one process even after the pid is reused. None when it does not exist.
std::optional<uint64_t> startTime(int pid);

}  // namespace tavrin::ProcessInfo
