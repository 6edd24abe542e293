#pragma once
// The machine of each boot, from the installed OS image folder and this computer: the
// rules, apart from the platform, and the configuration they make.
// Any thread: the rules read files only; the controller builds each boot's on the main loop.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/virtualization/VirtualMachine.h"

namespace tavrin::BootConfiguration {

// The image's manifest.json; an empty object when it is missing or not an object.
nlohmann::json readManifest(const std::filesystem::path& url);
std::string kernelCommandLine(const nlohmann::json& manifest,
                              const std::optional<std::string>& coldBootstrapToken, bool devShell,
                              bool hasUpdatePayload);
int cpuCount(int processorCount, int minimumAllowed);
uint64_t memorySize(const nlohmann::json& manifest, uint64_t physicalMemory, uint64_t minimumAllowed,
                    uint64_t maximumAllowed);
// The network card's address, kept in the image folder so the guest sees the same card.
MACAddress stableMAC(const std::filesystem::path& osDir);

struct Inputs {
  std::filesystem::path osDir;
  std::filesystem::path consoleLog;
  std::optional<std::filesystem::path> updatePayload;
  std::optional<std::string> coldBootstrapToken;
  bool devShell = false;
  int processorCount = 1;
  uint64_t physicalMemory = 0;
  // The user's files folder to share, and whether an older build's automatic default was ignored.
  std::optional<std::filesystem::path> filesFolder;
  bool legacyAutoShareIgnored = false;
  // The console input of a cold boot's typist, opened on the console log.
  std::function<Result<std::shared_ptr<FileHandle>>(const std::filesystem::path& consoleLog)>
      coldConsoleInput;
};

// The validated configuration: opens the disk, empties the console log, logs the shares.
// Fails naming the first problem.
Result<VirtualMachineConfiguration> make(const Inputs& inputs);

}  // namespace tavrin::BootConfiguration
