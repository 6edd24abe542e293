/*
 * Runs a guest as a child process and maps the machine's states onto signals. start() prepares the
 * vsock folder, turns the configuration into arguments and descriptors, launches the child and
 * sets a watch on it. stop(), requestStop(), pause() and resume() just send signals; the child's
 * end comes back through the watch to childExited(), which settles the final state. That method
 * tells a requested end from an unexpected one by stopCompletions_ and termSent_.
 */
#include "platform/virtualization/simulated/SimulatedMachine.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Process.h"
#include "platform/virtualization/HybridVsockDevice.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// A code of zero or more is a normal exit, so code 3 gives "The guest exited with status 3."; a
// negative code means the signal field holds the cause. strsignal may return null, and then the
// number stands alone.
std::string describeExit(const Process::ExitStatus& status) {
  if (!status.known()) return "The guest process ended and its status could not be read.";
  if (status.code >= 0) return "The guest exited with status " + std::to_string(status.code) + ".";
  const char* name = ::strsignal(status.signal);
  return "The guest was ended by signal " + std::to_string(status.signal) +
         (name ? std::string(" (") + name + ")" : "") + ".";
}

}  // namespace

// The base class is initialised first and takes loop by move, so the vsock device must be given
// loop_ and not the emptied parameter.
SimulatedMachine::SimulatedMachine(const VirtualMachineConfiguration& configuration,
                                   std::shared_ptr<RunLoop> loop, fs::path guest,
                                   std::string vsockFolderPrefix, LogSink::Writer log)
    : VirtualMachine(std::move(loop)),
      configuration_(configuration),
      guest_(std::move(guest)),
      process_(std::make_shared<MachineProcess>()),
      vsock_(std::make_shared<HybridVsockDevice>(loop_, std::move(vsockFolderPrefix), std::move(log))) {}

SimulatedMachine::~SimulatedMachine() {
  // A machine let go while its guest runs takes the guest with it; the loop's watch of its pidfd
  // reaps it and closes the vsock device.
  if (process_->signal(SIGKILL)) return;
  // Without a started child there is no watch to close the device, so it is closed here.
  if (!started_) vsock_->close();
}

// Picks the first that applies: a non-empty override, the helper inside the bundle, or a bare
// relative name when there is no bundle.
fs::path SimulatedMachine::guestBinary(const char* override) {
  if (override && *override) return fs::path(override);
  if (auto bundle = Bundle::mainBundlePath()) return *bundle / "Contents" / "Helpers" / "tavrin-guest";
  return fs::path("tavrin-guest");
}

// Builds the arguments from the configuration alone, apart from the host's pid. Memory is
// converted from bytes to MiB, rounding down: 2147483648 becomes "2048".
std::vector<std::string> SimulatedMachine::guestArguments(const VirtualMachineConfiguration& c,
                                                          const fs::path& vsockDir) {
  std::vector<std::string> args = {"boot",
                                   "--kernel",
                                   c.bootLoader.kernelURL.string(),
                                   "--initrd",
                                   c.bootLoader.initialRamdiskURL.string(),
                                   "--cmdline",
                                   c.bootLoader.commandLine,
                                   "--cpus",
                                   std::to_string(c.cpuCount),
                                   "--memory-mib",
                                   std::to_string(c.memorySize / 1048576)};
  if (!c.storageDevices.empty()) {
    const auto& disk = c.storageDevices.front().attachment;
    // The 3 must match the descriptor number that start() gives the open disk image in the child.
    // Only the first storage device is passed on.
    args.insert(args.end(), {"--disk", disk.url.string(), "--disk-fd", "3"});
    if (disk.readOnly) args.push_back("--disk-read-only");
  }
  for (auto& net : c.networkDevices) args.insert(args.end(), {"--mac", net.macAddress.string()});
  // Each share becomes one argument of the form tag=directory; the flag before it carries the
  // access mode.
  for (auto& share : c.directorySharingDevices)
    args.insert(args.end(),
                {share.readOnly ? "--share-ro" : "--share", share.tag + "=" + share.directory.string()});
  if (!c.socketDevices.empty()) args.insert(args.end(), {"--vsock", vsockDir.string()});
  args.insert(args.end(), {"--host-pid", std::to_string(::getpid())});
  return args;
}

pid_t SimulatedMachine::pid() const {
  return process_->pid();
}

fs::path SimulatedMachine::vsockFolder() const {
  return vsock_->folder();
}

// Failures up to the launch leave state_ and started_ as they were and report through the
// completion. Success is reported once the child is launched, not once the guest has booted.
void SimulatedMachine::start(Completion completion) {
  if (!canStart())
    return complete(completion, Status::error("The virtual machine cannot start in its current state."));
  const fs::path& binary = guest_;
  // Checked first so that a missing or non-executable program gets a message naming it, before a
  // folder is made for this boot.
  if (::access(binary.c_str(), X_OK) != 0)
    return complete(completion, Status::error("The guest program " + binary.string() + " cannot be run."));
  // The folder has to exist before the arguments are built, because its path is one of them.
  if (auto ready = vsock_->ensureFolder(); !ready) return complete(completion, ready);
  fs::path folder = vsock_->folder();

  Process::Options options;
  options.argv = guestArguments(configuration_, folder);
  options.argv.insert(options.argv.begin(), binary.string());
  const VirtualMachineConfiguration::SerialPort* serial =
      configuration_.serialPorts.empty() ? nullptr : &configuration_.serialPorts.front();
  // Without a usable reading handle options.input keeps its default. Output differs: with no
  // writing handle it is sent to the null stream.
  if (serial && serial->reading && serial->reading->fileDescriptor() >= 0)
    options.input = Process::Stream::descriptor(serial->reading->fileDescriptor());
  if (serial && serial->writing && serial->writing->fileDescriptor() >= 0)
    options.output = options.error = Process::Stream::descriptor(serial->writing->fileDescriptor());
  else
    options.output = options.error = Process::Stream::null();
  if (!configuration_.storageDevices.empty() && configuration_.storageDevices.front().attachment.handle)
    options.descriptors.emplace_back(
        configuration_.storageDevices.front().attachment.handle->fileDescriptor(), 3);
  // Our direct child, forked by this thread: the guest ends with us through its
  // parent-death signal. The loop's watch below reaps it.

  if (auto launched = process_->launch(options); !launched)
    return complete(completion, Status::error("The guest could not be started: " + launched.message() + "."));

  // From here the destructor leaves closing the vsock device to the watch set below.
  started_ = true;
  state_ = State::running;
  vsock_->setGuestRunning(true);
  std::weak_ptr<SimulatedMachine> weak = weak_from_this();
  // The callback holds the device strongly, so it is closed even when the machine is gone, and the
  // machine weakly, so the watch does not prolong its life. The state change is posted as a
  // separate step after the close.
  MachineProcess::watch(loop_, process_,
                        [vsock = vsock_, loop = loop_, weak](const Process::ExitStatus& status) {
                          vsock->close();
                          loop->post([weak, status] {
                            if (auto machine = weak.lock()) machine->childExited(status);
                          });
                        });
  complete(completion);
}

void SimulatedMachine::childExited(const Process::ExitStatus& status) {
  // Moved out first, so a completion that calls back into the machine does not alter the list
  // being walked.
  auto completions = std::move(stopCompletions_);
  stopCompletions_.clear();
  // SIGTERM counts as clean only after requestStop() sent one; the same signal from elsewhere ends
  // in State::error.
  bool clean = status.success() || (status.signal == SIGTERM && termSent_);
  // When stop() is waiting, any exit status is the expected result: the completions get OK and the
  // delegate is not called.
  if (!completions.empty()) {
    state_ = State::stopped;
    for (auto& c : completions)
      if (c) c(Status::OK());
    return;
  }
  auto delegate = delegate_.lock();
  if (clean) {
    state_ = State::stopped;
    if (delegate) delegate->guestDidStop(this);
  } else {
    state_ = State::error;
    if (delegate) delegate->didStopWithError(this, describeExit(status));
  }
}

// Finishes in childExited(), not here. A second call while stopping is accepted, and its
// completion joins the list, so one exit answers both.
void SimulatedMachine::stop(Completion completion) {
  if (!canStop() && state_ != State::stopping)
    return complete(completion, Status::error("The virtual machine is not running."));
  state_ = State::stopping;
  stopCompletions_.push_back(std::move(completion));
  // A child that already ended is reaped all the same, and the completions run then.
  process_->signal(SIGKILL);
}

// Only asks: state_ stays as it is until the guest exits, and the guest may take its time or
// ignore the signal.
Status SimulatedMachine::requestStop() {
  if (!canRequestStop())
    return Status::error("The virtual machine cannot be asked to stop in its current state.");
  if (!process_->signal(SIGTERM)) return Status::error("The guest is not running.");
  // Recorded only once the signal was sent, since childExited() trusts it to call a SIGTERM ending
  // clean.
  termSent_ = true;
  return Status::OK();
}

void SimulatedMachine::pause(Completion completion) {
  // The state test comes first, so no signal is sent from a state that does not allow it, and
  // state_ changes only when the signal went out. resume() follows the same pattern.
  if (!canPause() || !process_->signal(SIGSTOP))
    return complete(completion, Status::error("The virtual machine cannot be paused now."));
  state_ = State::paused;
  complete(completion);
}

void SimulatedMachine::resume(Completion completion) {
  if (!canResume() || !process_->signal(SIGCONT))
    return complete(completion, Status::error("The virtual machine cannot be resumed now."));
  state_ = State::running;
  complete(completion);
}

// The device object exists for every machine, but it is offered only when the configuration asks
// for a socket device.
std::vector<std::shared_ptr<VirtioSocketDevice>> SimulatedMachine::socketDevices() {
  if (configuration_.socketDevices.empty()) return {};
  return {vsock_};
}

}  // namespace tavrin
