#pragma once
// What every part of tavrin-guest shares during one boot.
// The boot's options are set once, on the main thread before any service thread starts; read from
// any thread after that.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Status.h"

namespace tavrin::guest {

struct BootOptions {
  std::filesystem::path kernel;
  std::filesystem::path initrd;
  std::string commandLine;
  int cpus = 1;
  uint64_t memoryMiB = 0;
  std::filesystem::path disk;
  int diskFd = -1;
  bool diskReadOnly = false;
  std::string mac;
  struct Share {
    std::string tag;
    std::filesystem::path path;
    bool readOnly = false;
  };
  std::vector<Share> shares;
  std::filesystem::path vsockDir;  // empty: no socket device
  long hostPid = 0;
  // The first process of a real machine: real vsock, and the machine powers off or resets
  // where the simulated guest exits.
  bool realMachine = false;
};

// Parses the arguments after "boot". An error naming the bad one.
Result<BootOptions> parseBootOptions(const std::vector<std::string>& args);

// The boot: checks, console lines, services, then waits for the power-off. Returns the exit status.
int boot(const BootOptions& options);

// Powers the guest off (exit status 0) unless the scenario says to ignore it. Any thread.
void requestPowerOff(const char* why);

const BootOptions& bootOptions();

// Where the files folder shared with the host is mounted; absent when the machine has none.
std::optional<std::filesystem::path> filesShare();

// Seconds since the machine booted: the kernel's count on a real machine, else since this
// process began its boot.
double uptimeSeconds();

// Ends the boot on a fault it cannot go on from: the exit status on the simulated machine, a
// reset on a real one.
[[noreturn]] void fatal(int status);

}  // namespace tavrin::guest
