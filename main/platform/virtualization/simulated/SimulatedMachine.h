#pragma once
// The default machine backend: each boot runs tavrin-guest as a child process with the
// configuration as its arguments. The console's reading handle is the child's standard
// input and its writing handle the child's standard output and error; the disk image
// opened by the configuration is the child's descriptor 3; vsock is the hybrid Unix-socket
// form in a private folder of this boot under the runtime folder (HybridVsockDevice).
//   requestStop: SIGTERM (the power button); stop: SIGKILL, then the child is reaped;
//   pause/resume: SIGSTOP/SIGCONT. An exit with status 0 (or the end of a SIGTERM we sent)
//   is guestDidStop; any other exit, or a signal we did not send, is didStopWithError.
// Main loop only.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/LogSink.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Process.h"
#include "platform/virtualization/HybridVsockDevice.h"
#include "platform/virtualization/MachineProcess.h"
#include "platform/virtualization/VirtualMachine.h"

namespace tavrin {

class SimulatedMachine : public VirtualMachine, public std::enable_shared_from_this<SimulatedMachine> {
 public:
  // Delegate calls and completions are posted to loop; guest is the program it boots;
  // vsockFolderPrefix begins the name of its boot's folder (HybridVsockDevice); log gets the
  // messages of its devices.
  SimulatedMachine(const VirtualMachineConfiguration& configuration, std::shared_ptr<RunLoop> loop,
                   std::filesystem::path guest, std::string vsockFolderPrefix, LogSink::Writer log = {});
  ~SimulatedMachine() override;

  // The guest program: override when it is given and not empty (TAVRIN_GUEST_BINARY, read at
  // launch), else the host bundle's Contents/Helpers/tavrin-guest.
  static std::filesystem::path guestBinary(const char* override);
  // The arguments the guest is started with (without the program path).
  static std::vector<std::string> guestArguments(const VirtualMachineConfiguration& configuration,
                                                 const std::filesystem::path& vsockDir);

  void start(Completion completion) override;
  void stop(Completion completion) override;
  Status requestStop() override;
  void pause(Completion completion) override;
  void resume(Completion completion) override;
  std::vector<std::shared_ptr<VirtioSocketDevice>> socketDevices() override;
  std::string name() const override { return "simulated"; }

  // For tests and logs: the child's pid while it runs (-1 otherwise) and this boot's vsock folder.
  pid_t pid() const;
  std::filesystem::path vsockFolder() const;

 private:
  void childExited(const Process::ExitStatus& status);

  VirtualMachineConfiguration configuration_;
  const std::filesystem::path guest_;
  std::shared_ptr<MachineProcess> process_;
  std::shared_ptr<HybridVsockDevice> vsock_;
  // The guest was asked to stop: its ending by SIGTERM is a clean stop.
  bool termSent_ = false;
  std::vector<Completion> stopCompletions_;
};

}  // namespace tavrin
