/*
 * Holds what the machine backends share: posting completions to the loop, parsing and making MAC
 * addresses, opening disk images, checking a configuration and naming states. A disk attachment
 * opens its image when it is made, and validate() later looks only at the descriptor it holds, not
 * at the path. Failures come back as a Status or an absent value.
 */
#include "platform/virtualization/VirtualMachine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>

namespace tavrin {

// Posting keeps the completion from running inside the call that asked for it. The task captures
// only the completion and its status, not the machine, so it does not depend on the machine still
// existing.
void VirtualMachine::complete(Completion completion, Status status) {
  if (!completion) return;
  loop_->post([completion = std::move(completion), status = std::move(status)] { completion(status); });
}

std::optional<MACAddress> MACAddress::parse(const std::string& text) {
  if (text.size() != 17) return std::nullopt;
  MACAddress mac;
  for (size_t i = 0; i < 6; ++i) {
    // Pair i starts at character i * 3, with its colon just before it: pair 1 is characters 3 and
    // 4, its colon character 2. Six pairs and five colons make the 17 characters required above,
    // so no index runs past the end.
    if (i > 0 && text[i * 3 - 1] != ':') return std::nullopt;
    unsigned value = 0;
    for (size_t k = 0; k < 2; ++k) {
      char c = text[i * 3 + k];
      int digit = (c >= '0' && c <= '9')   ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
      if (digit < 0) return std::nullopt;
      // The first digit ends up as the high half: "5e" gives 5, then 5 * 16 + 14 = 94.
      value = value * 16 + static_cast<unsigned>(digit);
    }
    mac.bytes_[i] = static_cast<uint8_t>(value);
  }
  return mac;
}

MACAddress MACAddress::randomLocallyAdministered() {
  std::random_device rd;
  MACAddress mac;
  for (auto& b : mac.bytes_) b = static_cast<uint8_t>(rd() & 0xff);
  // Bit 1 marks a locally administered address and bit 0 a group address, so 0xff becomes 0xfe and
  // 0x01 becomes 0x02. validate() refuses an address with bit 0 set.
  mac.bytes_[0] = static_cast<uint8_t>((mac.bytes_[0] | 0x02) & ~0x01);
  return mac;
}

std::string MACAddress::string() const {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", bytes_[0], bytes_[1], bytes_[2], bytes_[3],
                bytes_[4], bytes_[5]);
  return buf;
}

Result<VirtualMachineConfiguration::DiskImageAttachment>
VirtualMachineConfiguration::DiskImageAttachment::open(const std::filesystem::path& url, bool readOnly,
                                                       CachingMode caching, SynchronizationMode sync) {
  UniqueFd fd(::open(url.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
  if (!fd) {
    return Status::error("The disk image " + url.string() + " cannot be opened (" + std::strerror(errno) +
                         ").");
  }
  DiskImageAttachment a;
  a.url = url;
  a.readOnly = readOnly;
  a.cachingMode = caching;
  a.synchronizationMode = sync;
  // Copies of the attachment share this one handle, so the descriptor stays open until the last
  // copy goes, or until one holder closes it for all.
  a.handle = std::make_shared<FileHandle>(std::move(fd));
  return a;
}

Status VirtualMachineConfiguration::validate() const {
  auto invalid = [](const std::string& why) {
    return Status::error("Invalid virtual machine configuration: " + why);
  };
  if (bootLoader.kernelURL.empty()) return invalid("no kernel.");
  if (cpuCount < minimumAllowedCPUCount || cpuCount > maximumAllowedCPUCount)
    return invalid("the CPU count " + std::to_string(cpuCount) + " is out of range.");
  if (memorySize < minimumAllowedMemorySize || memorySize > maximumAllowedMemorySize)
    return invalid("the memory size is out of range.");
  if (memorySize % (1 << 20) != 0) return invalid("the memory size is not a multiple of 1 MiB.");
  // A handle that was closed after the attachment was made reports a negative descriptor and is
  // caught here too.
  for (auto& d : storageDevices)
    if (!d.attachment.handle || d.attachment.handle->fileDescriptor() < 0)
      return invalid("a disk is not attached.");
  if (socketDevices.size() > 1) return invalid("more than one socket device.");
  std::set<std::string> tags;
  for (auto& share : directorySharingDevices) {
    // The virtio-fs tag field holds 36 bytes.
    if (share.tag.empty() || share.tag.size() > 36)
      return invalid("the share tag \"" + share.tag + "\" is not valid.");
    if (!tags.insert(share.tag).second) return invalid("the share tag \"" + share.tag + "\" is used twice.");
    if (!share.directory.is_absolute()) return invalid("a shared folder is not an absolute path.");
  }
  for (auto& port : serialPorts)
    if (!port.writing || port.writing->fileDescriptor() < 0) return invalid("a serial port has no output.");
  for (auto& net : networkDevices)
    if (net.macAddress.bytes()[0] & 0x01) return invalid("the MAC address is a group address.");
  return Status::OK();
}

const char* toString(VirtualMachine::State state) {
  switch (state) {
    case VirtualMachine::State::stopped:
      return "stopped";
    case VirtualMachine::State::running:
      return "running";
    case VirtualMachine::State::paused:
      return "paused";
    case VirtualMachine::State::error:
      return "error";
    case VirtualMachine::State::starting:
      return "starting";
    case VirtualMachine::State::pausing:
      return "pausing";
    case VirtualMachine::State::resuming:
      return "resuming";
    case VirtualMachine::State::stopping:
      return "stopping";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "unknown";
}

}  // namespace tavrin
