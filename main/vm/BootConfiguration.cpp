/*
 * Builds the virtual machine configuration for one boot from the image folder's manifest and the
 * host's processors and memory. The small functions each settle one value, and make calls them,
 * attaches the devices and validates the result. Order matters in make: the disk is opened before
 * anything is written, and the console log is emptied before the cold boot's input and the serial
 * output are opened on it. The first failing step ends the build with its status.
 */
#include "vm/BootConfiguration.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "base/Files.h"
#include "base/UniqueFd.h"
#include "basics/Log.h"
#include "basics/StateFiles.h"
#include "basics/Text.h"
#include "protocol/GuestServices.h"

namespace tavrin::BootConfiguration {

namespace fs = std::filesystem;

namespace {

const char* const kDefaultCommandLine = "console=hvc0 root=/dev/vda rw quiet";
const char* const kColdCommandLine = "console=hvc0 root=/dev/vda rw init=/bin/sh tavrin.dev=1 tavrin.cold=";
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kSmallHost = 17'179'869'184;  // 16 GiB

// The mode 0644 matters only when the flags include O_CREAT. O_CLOEXEC keeps the descriptor from
// leaking into programs this process starts.
Result<UniqueFd> openFile(const fs::path& path, int flags, const char* what) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
  if (!fd)
    return Status::error(std::string("The ") + what + " " + path.string() + " cannot be opened (" +
                         std::strerror(errno) + ").");
  return fd;
}

}  // namespace

nlohmann::json readManifest(const fs::path& url) {
  return StateFiles::read(url);
}

std::string kernelCommandLine(const nlohmann::json& manifest, const std::optional<std::string>& coldToken,
                              bool devShell, bool hasUpdatePayload) {
  std::string line = kDefaultCommandLine;
  if (auto it = manifest.find("cmdline"); it != manifest.end() && it->is_string())
    line = it->get<std::string>();
  // Added only when the line names no server at all, so a manifest that sets its own nameserver
  // keeps just that one.
  if (line.find("nameserver=") == std::string::npos) line += " nameserver=1.1.1.1 nameserver=9.9.9.9";
  // A cold boot replaces the whole line, so the manifest's cmdline and the name servers above do
  // not apply to it.
  if (coldToken) line = kColdCommandLine + *coldToken;
  if (devShell || hasUpdatePayload) line += " tavrin.dev=1";
  return line;
}

// Half of a mid-sized host, at most 4 unless the minimum is higher: 2 processors give 2, 6 give 3,
// 8 or 16 give 4.
int cpuCount(int processors, int minimumAllowed) {
  if (processors < 4) return std::max(2, minimumAllowed);
  if (processors < 8) return std::max(processors / 2, minimumAllowed);
  return std::max(4, minimumAllowed);
}

uint64_t memorySize(const nlohmann::json& manifest, uint64_t physicalMemory, uint64_t minimumAllowed,
                    uint64_t maximumAllowed) {
  uint64_t mib = 4096;
  if (auto it = manifest.find("memoryMiB"); it != manifest.end()) {
    // A negative request is outside the format: the default stands.
    if (it->is_number_unsigned())
      mib = it->get<uint64_t>();
    else if (it->is_number_integer() && it->get<int64_t>() >= 0)
      mib = static_cast<uint64_t>(it->get<int64_t>());
  }
  // The cap applies strictly below 16 GiB: a manifest asking for 8192 gets 4096 on an 8 GiB host,
  // but the full 8192 on a host with exactly 16 GiB.
  if (physicalMemory < kSmallHost) mib = std::min<uint64_t>(mib, 4096);
  // A product too large for 64 bits becomes the largest value instead of wrapping to a small one;
  // the maximum below then cuts it down.
  uint64_t bytes =
      mib > std::numeric_limits<uint64_t>::max() / kMiB ? std::numeric_limits<uint64_t>::max() : mib * kMiB;
  if (bytes < minimumAllowed) bytes = minimumAllowed;
  // Applied last, so the maximum wins if the two limits ever conflict.
  if (bytes > maximumAllowed) bytes = maximumAllowed;
  return bytes;
}

// Returns the stored address when it parses; a missing or unreadable one is replaced by a random
// address, which is saved for later boots.
MACAddress stableMAC(const fs::path& osDir) {
  fs::path file = osDir / "mac-address";
  // A MAC address is 17 characters: anything far longer is garbage, replaced as garbage is.
  if (auto text = Files::readSmall(file, 4096)) {
    if (auto mac = MACAddress::parse(trimmed(*text))) return *mac;
  }
  MACAddress mac = MACAddress::randomLocallyAdministered();
  // When this fails the next boot makes another one; the guest then sees a new network card.
  (void)Files::writeAtomically(file, mac.string(), 0644);
  return mac;
}

Result<VirtualMachineConfiguration> make(const Inputs& in) {
  using Config = VirtualMachineConfiguration;
  const fs::path& os = in.osDir;
  const auto manifest = readManifest(os / "manifest.json");

  Config c;
  c.bootLoader.kernelURL = os / "boot" / "vmlinux";
  c.bootLoader.initialRamdiskURL = os / "boot" / "initrd";
  c.bootLoader.commandLine =
      kernelCommandLine(manifest, in.coldBootstrapToken, in.devShell, in.updatePayload.has_value());

  c.cpuCount = cpuCount(in.processorCount, Config::minimumAllowedCPUCount);
  c.memorySize = memorySize(manifest, in.physicalMemory, Config::minimumAllowedMemorySize,
                            Config::maximumAllowedMemorySize);

  auto disk = Config::DiskImageAttachment::open(os / "disk.img", false, Config::CachingMode::cached,
                                                Config::SynchronizationMode::full);
  // Returning here leaves the address file, the files folder and the console log untouched.
  if (!disk) return disk.status();
  c.storageDevices.push_back({std::move(*disk)});
  c.networkDevices.push_back({true, stableMAC(os)});
  c.socketDevices.push_back({});
  c.entropyDevices.push_back({});
  c.memoryBalloonDevices.push_back({});

  if (in.filesFolder) {
    std::error_code ec;
    // The error code overload does not throw, and its result is not checked: the share is added
    // either way.
    fs::create_directories(*in.filesFolder, ec);
    c.directorySharingDevices.push_back({std::string(GuestServices::filesShareTag), *in.filesFolder, false});
    log("sharing " + in.filesFolder->string() + " as " + std::string(GuestServices::filesShareTag));
  } else if (in.legacyAutoShareIgnored) {
    log("saved files folder is an older build's automatic Documents default; not connected, the guest uses "
        "its "
        "own disk");
  }
  if (in.updatePayload)
    c.directorySharingDevices.push_back(
        {std::string(GuestServices::updateShareTag), *in.updatePayload, true});

  // Every boot's console output starts from an empty file.
  {
    std::error_code ec;
    fs::create_directories(in.consoleLog.parent_path(), ec);
  }
  // Creates the file too, which the cold boot's reader needs because it opens the log without
  // O_CREAT. Emptying it first also means a prompt left by an earlier boot cannot be taken for
  // this one's.
  if (auto emptied = openFile(in.consoleLog, O_WRONLY | O_CREAT | O_TRUNC, "console log"); !emptied)
    return emptied.status();
  std::shared_ptr<FileHandle> consoleInput;  // the cold typist's pipe during a cold boot
  // Needs both the token and the opener; otherwise consoleInput stays null and the serial port
  // gets output only.
  if (in.coldBootstrapToken && in.coldConsoleInput) {
    auto input = in.coldConsoleInput(in.consoleLog);
    if (!input) return input.status();
    consoleInput = std::move(*input);
  }
  // A second descriptor in append mode, so each write lands at the current end of the log.
  auto output = openFile(in.consoleLog, O_WRONLY | O_APPEND, "console log");
  if (!output) return output.status();
  c.serialPorts.push_back({consoleInput, std::make_shared<FileHandle>(std::move(*output))});

  if (Status valid = c.validate(); !valid) return valid;
  return c;
}

}  // namespace tavrin::BootConfiguration
