#pragma once
// The qemu backend: each boot runs qemu-system-x86_64 on a real Linux guest, with the
// arguments built from the configuration (QemuArguments.h) and driven over QMP (QmpClient.h)
// through a socket in the boot's private folder, which is removed when the machine stops.
//   start: QEMU waits for the QMP connection; the start completes once it is negotiated and the
//   guest shows life (BootWatch.h), and fails when the guest shows none in time.
//   requestStop: system_powerdown (the guest sees the ACPI power button);
//   stop: quit, then SIGKILL when QEMU has not ended within a few seconds;
//   pause/resume: stop/cont, completing with QMP's reply.
// vsock is the host's own vhost-user backend (VhostUserVsock.h), started before QEMU in the
// boot's folder, exposing the same hybrid sockets as the simulated machine's (HybridVsockDevice).
// A guest power-off (SHUTDOWN with reason guest-shutdown, then a clean exit) is guestDidStop;
// any other end we did not cause is didStopWithError. QEMU gets SIGKILL when the host dies.
// Main loop only; QMP's blocking connect runs on a general worker.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/LogSink.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/WorkQueue.h"
#include "platform/foundation/Process.h"
#include "platform/virtualization/MachineProcess.h"
#include "platform/virtualization/VirtualMachine.h"
#include "platform/virtualization/qemu/KvmProbe.h"

namespace tavrin {

class BootWatch;
class HybridVsockDevice;
class QmpClient;
class VhostUserVsock;
namespace Qemu {
struct Launch;
}

class QemuMachine : public VirtualMachine, public std::enable_shared_from_this<QemuMachine> {
 public:
  // vsockFolderPrefix begins the name of its boot's folder (HybridVsockDevice). Runs with the
  // accelerator given, else the one the KVM probe picks now; log gets its messages and its
  // devices'.
  QemuMachine(const VirtualMachineConfiguration& configuration, std::shared_ptr<RunLoop> loop,
              std::shared_ptr<WorkQueues> work, std::string vsockFolderPrefix,
              std::optional<Qemu::AcceleratorChoice> accelerator = std::nullopt, LogSink::Writer log = {});
  ~QemuMachine() override;

  // The program: qemu-system-x86_64 looked up in PATH.
  static constexpr const char* program = "qemu-system-x86_64";

  // How a boot that ended by itself is reported: ok for a guest power-off, else the error.
  static Status endingError(const std::optional<std::string>& shutdownReason,
                            const Process::ExitStatus& status);

  void start(Completion completion) override;
  void stop(Completion completion) override;
  Status requestStop() override;
  void pause(Completion completion) override;
  void resume(Completion completion) override;
  std::vector<std::shared_ptr<VirtioSocketDevice>> socketDevices() override;
  // "qemu with kvm" or "qemu with software emulation".
  std::string name() const override;

  // For tests and logs: QEMU's pid while it runs (-1 otherwise) and this boot's folder.
  pid_t pid() const;
  std::filesystem::path bootFolder() const;

 private:
  // The steps of a start, in order: what QEMU is told beyond the configuration; the guest's
  // vsock device (none without a socket device); QEMU itself; the watches on the guest's first
  // signs of life and on QEMU's end; the QMP connection, made off the loop.
  Qemu::Launch describeLaunch(const std::filesystem::path& folder) const;
  Result<std::shared_ptr<VhostUserVsock>> startVsockDevice(Qemu::Launch& launch,
                                                           const std::filesystem::path& folder);
  Status launchQemu(const Qemu::Launch& launch, const std::filesystem::path& folder,
                    const std::filesystem::path& log);
  void watchBoot(const std::shared_ptr<VhostUserVsock>& vhost);
  // The vsock device lives until QEMU has ended.
  void watchQemu(std::shared_ptr<VhostUserVsock> vhost, const std::filesystem::path& log);
  void connectQmp(const std::filesystem::path& socket);
  void connected(Result<std::shared_ptr<QmpClient>> qmp);
  // The boot watch's verdict: the guest shows life, or it did not within `limit` seconds.
  void watched(bool alive, double limit);
  void completeStart();
  void event(const std::string& name, const nlohmann::json& data);
  void exited(const Process::ExitStatus& status, const std::string& logTail);
  void kill();
  // A QMP command that pauses or resumes: the state is during until QEMU answers, then done,
  // or failed when QEMU refuses.
  void runState(const char* command, State during, State done, State failed, Completion completion);

  std::shared_ptr<WorkQueues> work_;
  const LogSink::Writer log_;
  VirtualMachineConfiguration configuration_;
  Qemu::AcceleratorChoice accelerator_;
  std::shared_ptr<MachineProcess> process_;
  std::shared_ptr<HybridVsockDevice> vsock_;
  std::shared_ptr<QmpClient> qmp_;
  Completion startCompletion_;
  std::vector<Completion> stopCompletions_;
  std::optional<std::string> shutdownReason_;
  std::shared_ptr<Timer> killTimer_;
  std::shared_ptr<BootWatch> bootWatch_;
  bool guestAlive_ = false;
  // Why a start was given up, for its completion once QEMU has ended.
  std::optional<std::string> startFailure_;
};

}  // namespace tavrin
