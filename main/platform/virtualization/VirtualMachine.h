#pragma once
// The guest machine as the host sees it: a configuration that is built and validated
// before each boot, and one machine object per boot with its states, start, stops,
// pause and resume, its socket device and the two delegate calls. Completions and
// delegate calls reach the caller on the main loop.
// Main loop only.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Status.h"
#include "base/UniqueFd.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/virtualization/VirtioSocket.h"

namespace tavrin {

// An open descriptor, closed when the last owner lets go.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  explicit FileHandle(UniqueFd fd) : fd_(std::move(fd)) {}
  int fileDescriptor() const { return fd_.get(); }
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

class MACAddress {
 public:
  // Six colon-separated pairs of hex digits, either case; absent otherwise.
  static std::optional<MACAddress> parse(const std::string& text);
  // Random, with the locally administered bit set and the group bit clear.
  static MACAddress randomLocallyAdministered();
  std::string string() const;  // lower case, colon-separated
  const std::array<uint8_t, 6>& bytes() const { return bytes_; }
  bool operator==(const MACAddress&) const = default;

 private:
  std::array<uint8_t, 6> bytes_{};
};

struct VirtualMachineConfiguration {
  struct LinuxBootLoader {
    std::filesystem::path kernelURL;
    std::filesystem::path initialRamdiskURL;
    std::string commandLine;
  };
  enum class CachingMode { automatic, cached, uncached };
  enum class SynchronizationMode { full, fsync, none };
  // A raw disk image, opened when the attachment is made (as the guest will use it).
  struct DiskImageAttachment {
    std::filesystem::path url;
    bool readOnly = false;
    CachingMode cachingMode = CachingMode::automatic;
    SynchronizationMode synchronizationMode = SynchronizationMode::full;
    std::shared_ptr<FileHandle> handle;
    // Opens the image; fails when it cannot be opened.
    static Result<DiskImageAttachment> open(const std::filesystem::path& url, bool readOnly,
                                            CachingMode caching, SynchronizationMode sync);
  };
  struct BlockDevice {
    DiskImageAttachment attachment;
  };
  struct NetworkDevice {
    bool nat = true;
    MACAddress macAddress;
  };
  struct SocketDevice {};
  struct EntropyDevice {};
  struct MemoryBalloonDevice {};
  struct DirectoryShare {
    std::string tag;
    std::filesystem::path directory;
    bool readOnly = false;
  };
  // The console: the guest reads `reading` (may be absent) and writes to `writing`.
  struct SerialPort {
    std::shared_ptr<FileHandle> reading;
    std::shared_ptr<FileHandle> writing;
  };

  LinuxBootLoader bootLoader;
  int cpuCount = 1;
  uint64_t memorySize = 0;  // bytes
  std::vector<BlockDevice> storageDevices;
  std::vector<NetworkDevice> networkDevices;
  std::vector<SocketDevice> socketDevices;
  std::vector<EntropyDevice> entropyDevices;
  std::vector<MemoryBalloonDevice> memoryBalloonDevices;
  std::vector<DirectoryShare> directorySharingDevices;
  std::vector<SerialPort> serialPorts;

  static constexpr int minimumAllowedCPUCount = 1;
  static constexpr int maximumAllowedCPUCount = 64;
  static constexpr uint64_t minimumAllowedMemorySize = 128ull << 20;
  static constexpr uint64_t maximumAllowedMemorySize = 1ull << 40;

  // Fails naming the first problem.
  Status validate() const;
};

class VirtualMachine;

// Told when a machine stops by itself. Called on the main loop.
class VirtualMachineDelegate {
 public:
  virtual ~VirtualMachineDelegate() = default;
  virtual void guestDidStop(VirtualMachine* machine) = 0;
  virtual void didStopWithError(VirtualMachine* machine, const std::string& error) = 0;
};

class VirtualMachine {
 public:
  enum class State { stopped, running, paused, error, starting, pausing, resuming, stopping };
  // Failed with the error's description when it failed. Runs on the main loop.
  using Completion = std::function<void(Status status)>;

  // Its completions and delegate calls are reported on loop.
  explicit VirtualMachine(std::shared_ptr<RunLoop> loop) : loop_(std::move(loop)) {}
  virtual ~VirtualMachine() = default;
  State state() const { return state_; }
  // What may be asked now follows from the state alone; a machine boots once.
  bool canStart() const { return state_ == State::stopped && !started_; }
  bool canStop() const { return state_ == State::running || state_ == State::paused; }
  bool canPause() const { return state_ == State::running; }
  bool canResume() const { return state_ == State::paused; }
  bool canRequestStop() const { return state_ == State::running; }

  virtual void start(Completion completion) = 0;
  // Pulls the plug: no delegate call follows, only the completion.
  virtual void stop(Completion completion) = 0;
  // Presses the power button; the guest decides.
  virtual Status requestStop() = 0;
  virtual void pause(Completion completion) = 0;
  virtual void resume(Completion completion) = 0;

  virtual std::vector<std::shared_ptr<VirtioSocketDevice>> socketDevices() = 0;
  // The machine in use, as the status file names it ("simulated", "qemu with kvm", …); empty
  // when it has no name to publish.
  virtual std::string name() const { return {}; }
  // Held weakly.
  void setDelegate(std::weak_ptr<VirtualMachineDelegate> delegate) { delegate_ = std::move(delegate); }

 protected:
  // Runs the completion, if any, on the loop's next turn.
  void complete(Completion completion, Status status = Status::OK());

  const std::shared_ptr<RunLoop> loop_;
  State state_ = State::stopped;
  bool started_ = false;  // set by start(): a machine object boots once
  std::weak_ptr<VirtualMachineDelegate> delegate_;
};

const char* toString(VirtualMachine::State state);

// Makes the machine for one boot: the backend chosen at launch (main.cpp), or why it cannot.
using VirtualMachineFactory =
    std::function<Result<std::shared_ptr<VirtualMachine>>(const VirtualMachineConfiguration& configuration)>;

}  // namespace tavrin
