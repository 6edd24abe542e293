/*
 * Runs one guest in a QEMU process and turns what QEMU and the guest do into the machine's states
 * and completions. start() prepares the boot folder, the vsock backend and the command line,
 * launches QEMU, then leaves the rest to callbacks on the loop. A start needs two signals in
 * either order: connected() brings QMP and watched() the guest's sign of life, and whichever comes
 * second calls completeStart(). Endings of a launched QEMU meet in exited(), which picks whom to
 * tell from the pending completions and the recorded reasons. kill() merely sends the signal, so
 * paths that give up also finish there.
 */
#include "platform/virtualization/qemu/QemuMachine.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/LogSink.h"
#include "base/UniqueFd.h"
#include "platform/dispatch/WorkQueue.h"
#include "platform/virtualization/HybridVsockDevice.h"
#include "platform/virtualization/qemu/BootWatch.h"
#include "platform/virtualization/qemu/GuestDelayLoop.h"
#include "platform/virtualization/qemu/KvmProbe.h"
#include "platform/virtualization/qemu/QemuArguments.h"
#include "platform/virtualization/qemu/QmpClient.h"
#include "platform/virtualization/vhostvsock/VhostUserVsock.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {
// How long QEMU has to end after "quit" before it is killed.
constexpr double kQuitGraceSeconds = 5;
// How long QEMU has to open its control socket.
constexpr double kConnectSeconds = 30;
// The minimal firmware Debian's QEMU ships beside SeaBIOS.
const char* const kQboot = "/usr/share/qemu/qboot.rom";
// The guest's vsock address; the host is 2.
constexpr uint64_t kGuestCid = 3;

// A code of 0 or more means QEMU exited by itself; otherwise the signal is named, as in "QEMU was
// ended by signal 9 (Killed)."
std::string describeQemuExit(const Process::ExitStatus& status) {
  if (!status.known()) return "QEMU ended and its status could not be read.";
  if (status.code >= 0) return "QEMU exited with status " + std::to_string(status.code) + ".";
  const char* name = ::strsignal(status.signal);
  return "QEMU was ended by signal " + std::to_string(status.signal) +
         (name ? std::string(" (") + name + ")" : "") + ".";
}

// The serial port the machine's console is on; none when the configuration has none.
const VirtualMachineConfiguration::SerialPort* firstSerialPort(
    const VirtualMachineConfiguration& configuration) {
  return configuration.serialPorts.empty() ? nullptr : &configuration.serialPorts.front();
}

// The last lines QEMU wrote about itself, for an error text; its notes ("info:") left out.
std::string qemuLogTail(const fs::path& log) {
  // A log that cannot be opened gives an empty text, for which exited() falls back on the exit
  // status or leaves the tail out.
  std::ifstream in(log, std::ios::binary);
  std::string text, line;
  while (std::getline(in, line))
    if (line.find(": info: ") == std::string::npos) text += (text.empty() ? "" : "\n") + line;
  // Counted in bytes: of a 1000-byte text the last 400 stay behind the ellipsis, so the first line
  // shown may be cut.
  if (text.size() > 400) text = "…" + text.substr(text.size() - 400);
  return text;
}
}  // namespace

// The reason alone is not enough for a good ending: "guest-shutdown" with exit status 1 matches
// none of the reason tests and ends as "QEMU exited with status 1." A missing reason equals none
// of the strings, so even a clean exit without a SHUTDOWN event is an error.
Status QemuMachine::endingError(const std::optional<std::string>& reason, const Process::ExitStatus& status) {
  if (reason == "guest-shutdown" && status.success()) return Status::OK();
  if (reason == "guest-reset") return Status::error("The guest reset the machine.");
  if (reason == "guest-panic") return Status::error("The guest's kernel panicked.");
  if (reason == "host-qmp-quit" || reason == "host-qmp-system-reset")
    return Status::error("QEMU was told to quit by someone else.");
  if (reason == "host-signal") return Status::error("QEMU was stopped by a signal from another process.");
  if (reason && status.success()) return Status::error("The machine shut down (" + *reason + ").");
  return Status::error(describeQemuExit(status));
}

// The initializers depend on the member order: log is copied into log_ before it is moved into the
// vsock device, and loop_ is used because the parameter has already been moved into the base.
// Without a given accelerator the KVM probe runs right here, not at start().
QemuMachine::QemuMachine(const VirtualMachineConfiguration& configuration, std::shared_ptr<RunLoop> loop,
                         std::shared_ptr<WorkQueues> work, std::string vsockFolderPrefix,
                         std::optional<Qemu::AcceleratorChoice> accelerator, LogSink::Writer log)
    : VirtualMachine(std::move(loop)),
      work_(std::move(work)),
      log_(log),
      configuration_(configuration),
      accelerator_(accelerator ? *accelerator : Qemu::chooseAccelerator(std::nullopt)),
      process_(std::make_shared<MachineProcess>()),
      vsock_(std::make_shared<HybridVsockDevice>(loop_, std::move(vsockFolderPrefix), std::move(log))) {}

QemuMachine::~QemuMachine() {
  // A machine let go while QEMU runs takes QEMU with it; the loop's watch of its pidfd reaps it
  // and closes the vsock device.
  if (process_->signal(SIGKILL)) return;
  // Once a launch has succeeded, the watch set by watchQemu() closes the device, even if QEMU has
  // already ended. Only a machine whose QEMU never launched has to do it here.
  if (!started_) vsock_->close();
}

pid_t QemuMachine::pid() const {
  return process_->pid();
}

std::string QemuMachine::name() const {
  return accelerator_.accelerator == Qemu::Accelerator::kvm ? "qemu with kvm"
                                                            : "qemu with software emulation";
}

fs::path QemuMachine::bootFolder() const {
  return vsock_->folder();
}

void QemuMachine::start(Completion completion) {
  if (!canStart())
    return complete(completion, Status::error("The virtual machine cannot start in its current state."));
  // The folder comes first because the log and both sockets are created in it.
  if (auto ready = vsock_->ensureFolder(); !ready) return complete(completion, ready);
  const fs::path folder = vsock_->folder();
  const fs::path log = folder / "qemu.log";
  Qemu::Launch launch = describeLaunch(folder);
  // QEMU connects to this socket as a client, so the backend has to be started before QEMU. The
  // call also fills in launch.vsockSocket, without which the arguments leave the vsock device out.
  Result<std::shared_ptr<VhostUserVsock>> vhost = startVsockDevice(launch, folder);
  if (!vhost) return complete(completion, vhost.status());
  if (auto launched = launchQemu(launch, folder, log); !launched) return complete(completion, launched);
  // Failures up to here answer the caller directly and leave state_ as it was. From here on the
  // completion is kept until completeStart() or exited() uses it, and state_ must be starting
  // before the watches begin, since watched() and connected() ignore calls in other states.
  started_ = true;
  state_ = State::starting;
  startCompletion_ = std::move(completion);
  watchBoot(*vhost);
  watchQemu(*vhost, log);
  // Comes last because QEMU holds the guest back until this connection is made, so both watches
  // are in place before the guest runs.
  connectQmp(launch.qmpSocket);
}

Qemu::Launch QemuMachine::describeLaunch(const fs::path& folder) const {
  Qemu::Launch launch;
  LogSink::write(log_, Qemu::acceleratorLogLine(accelerator_));
  launch.accelerator = accelerator_.accelerator;
  launch.steadyHostTsc = Qemu::hostTscIsSteady();
  // Under KVM, or when the counter is not steady or its rate is unknown, loopsPerJiffy stays 0 and
  // no lpj= is passed.
  if (launch.accelerator == Qemu::Accelerator::tcg && launch.steadyHostTsc)
    if (auto rate = Qemu::hostTscHz())
      launch.loopsPerJiffy = Qemu::guestLoopsPerJiffy(configuration_.bootLoader.kernelURL, *rate);
  launch.qmpSocket = folder / "qmp.sock";
  // qboot hands over to the kernel at once; SeaBIOS's device scan costs seconds under emulation.
  if (std::error_code ec; fs::exists(kQboot, ec)) launch.firmware = kQboot;
  return launch;
}

Result<std::shared_ptr<VhostUserVsock>> QemuMachine::startVsockDevice(Qemu::Launch& launch,
                                                                      const fs::path& folder) {
  // A null pointer is a success here: it means no vsock device, and watchBoot() tests for it.
  if (configuration_.socketDevices.empty()) return std::shared_ptr<VhostUserVsock>();
  launch.vsockSocket = folder / "vhost.sock";
  auto started = VhostUserVsock::start(loop_, launch.vsockSocket, folder, kGuestCid,
                                       [log = log_](const std::string& line) { LogSink::write(log, line); });
  if (!started) return Status::error("The vsock device could not be started: " + started.message());
  return std::shared_ptr<VhostUserVsock>(std::move(*started));
}

Status QemuMachine::launchQemu(const Qemu::Launch& launch, const fs::path& folder, const fs::path& log) {
  Process::Options options;
  options.argv = Qemu::arguments(configuration_, launch);
  // Qemu::arguments() leaves out the program name, which argv needs as its first element.
  options.argv.insert(options.argv.begin(), program);
  options.folder = folder;
  const VirtualMachineConfiguration::SerialPort* serial = firstSerialPort(configuration_);
  if (serial && serial->reading && serial->reading->fileDescriptor() >= 0)
    options.input = Process::Stream::descriptor(serial->reading->fileDescriptor());
  // QEMU's console is on its standard input and output, so the serial port's handles become those
  // streams; without a handle for writing, the output is discarded.
  options.output = serial && serial->writing && serial->writing->fileDescriptor() >= 0
                       ? Process::Stream::descriptor(serial->writing->fileDescriptor())
                       : Process::Stream::null();
  // Emptied at each launch, so the tail quoted in an error comes from this boot. If it cannot be
  // opened, QEMU still starts and its messages are dropped.
  UniqueFd logFd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  options.error = logFd ? Process::Stream::descriptor(logFd.get()) : Process::Stream::null();
  // Declared outside the block below so that the descriptor is still open when launch() hands it
  // to QEMU.
  UniqueFd diskReadOnly;
  if (!configuration_.storageDevices.empty() && configuration_.storageDevices.front().attachment.handle) {
    int disk = configuration_.storageDevices.front().attachment.handle->fileDescriptor();
    // The same open file read-only, whatever its path names by now.
    diskReadOnly.reset(::open(("/proc/self/fd/" + std::to_string(disk)).c_str(), O_RDONLY | O_CLOEXEC));
    if (!diskReadOnly)
      return Status::error(std::string("The disk image cannot be opened: ") + std::strerror(errno) + ".");
    // The target numbers must be those the arguments name: with the defaults, the opened disk
    // becomes descriptor 3 and the read-only one 4, matching "-add-fd fd=3" and "-add-fd fd=4".
    options.descriptors.emplace_back(disk, launch.diskDescriptor);
    options.descriptors.emplace_back(diskReadOnly.get(), launch.diskReadOnlyDescriptor);
  }
  // Forked by the loop's thread, which lives as long as the host: QEMU dies with the host.
  options.parentDeathSignal = SIGKILL;

  auto launched = process_->launch(options);
  logFd.reset();
  if (!launched) return Status::error("QEMU could not be started: " + launched.message() + ".");
  return Status::OK();
}

void QemuMachine::watchBoot(const std::shared_ptr<VhostUserVsock>& vhost) {
  // Callbacks hold the machine weakly, so a pending watch neither keeps it alive nor touches it
  // after its end.
  std::weak_ptr<QemuMachine> weak = weak_from_this();
  // The start completes once QEMU answers on QMP and the guest shows life: a guest that hangs
  // before its console comes up fails its start instead of staying "starting" for good.
  const VirtualMachineConfiguration::SerialPort* serial = firstSerialPort(configuration_);
  // -1 tells the watch that there is no console to read.
  const int console = serial && serial->writing ? serial->writing->fileDescriptor() : -1;
  const double limit = BootWatch::limitSeconds(accelerator_.accelerator);
  bootWatch_ = BootWatch::start(loop_, console, limit, [weak, limit](bool alive) {
    if (auto machine = weak.lock()) machine->watched(alive, limit);
  });
  // With a vsock device, the guest's driver starting it counts as life too, so a guest with a
  // silent console can still complete its start. With neither signal to wait for, the guest is
  // taken as alive at once and the start depends on QMP alone.
  if (vhost)
    vhost->onGuestDriverStarted([weak] {
      if (auto machine = weak.lock(); machine && machine->bootWatch_) machine->bootWatch_->alive();
    });
  else if (!bootWatch_->watchesConsole())
    bootWatch_->alive();  // nothing to watch
}

void QemuMachine::watchQemu(std::shared_ptr<VhostUserVsock> vhost, const fs::path& log) {
  std::weak_ptr<QemuMachine> weak = weak_from_this();
  // The callback owns the vsock backend and device itself, so they are cleaned up even when the
  // machine object is gone by the time QEMU ends.
  MachineProcess::watch(loop_, process_,
                        [vhost = std::move(vhost), vsock = vsock_, loop = loop_, weak,
                         log](const Process::ExitStatus& status) mutable {
                          // Read first, because closing the vsock device below removes the folder
                          // the log is in.
                          std::string logTail = qemuLogTail(log);
                          // The vsock device goes before the folder its sockets are in.
                          vhost.reset();
                          vsock->close();
                          // exited() runs in a later turn of the loop, so completions and the
                          // delegate are not called from inside the watch.
                          loop->post([weak, status, logTail] {
                            if (auto machine = weak.lock()) machine->exited(status, logTail);
                          });
                        });
}

void QemuMachine::connectQmp(const fs::path& socket) {
  std::weak_ptr<QemuMachine> weak = weak_from_this();
  auto process = process_;
  auto loop = loop_;
  // Both outcomes, the worker's result and a failure to run the work at all, pass through here and
  // are posted to the loop, because the machine's state may be touched only there.
  auto connected = [loop, weak](Result<std::shared_ptr<QmpClient>> qmp) {
    loop->post([weak, qmp = std::move(qmp)] {
      if (auto machine = weak.lock()) machine->connected(qmp);
    });
  };
  runInBackground(
      *work_,
      [process, connected, socket, loop] {
        // The predicate reports that QEMU has ended, so the connect can give up before its 30
        // seconds are over.
        connected(
            QmpClient::connect(socket, loop, kConnectSeconds, [process] { return process->hasExited(); }));
      },
      WorkKind::general, [connected](const Status& failure) { connected(failure); });
}

void QemuMachine::connected(Result<std::shared_ptr<QmpClient>> qmp) {
  // A stop() made while the connect was under way has already killed QEMU and moved the state to
  // stopping; a connection arriving after that is dropped.
  if (state_ != State::starting) return;
  if (!qmp) {
    LogSink::write(log_, "QEMU's control connection failed: " + qmp.message());
    // The exit that follows completes the start with QEMU's own words.
    kill();
    return;
  }
  qmp_ = *qmp;
  std::weak_ptr<QemuMachine> weak = weak_from_this();
  qmp_->start(
      [weak](const std::string& name, const nlohmann::json& data) {
        if (auto machine = weak.lock()) machine->event(name, data);
      },
      [] {});
  vsock_->setGuestRunning(true);
  // If the guest has not shown life yet, watched() completes the start later, finding qmp_ set.
  if (guestAlive_) completeStart();
}

void QemuMachine::watched(bool alive, double limit) {
  // A verdict that arrives after the start has completed or been cut short changes nothing.
  if (state_ != State::starting) return;
  if (alive) {
    guestAlive_ = true;
    if (qmp_) completeStart();
    return;
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.0f", limit);
  // Set before the kill, because exited() prefers this reason to QEMU's log and exit status. The
  // limit is printed without decimals, so 60.0 reads "60 seconds."
  startFailure_ =
      std::string("The guest printed nothing on its console and did not start its vsock device within ") +
      seconds + " seconds.";
  // The exit that follows completes the start with that reason, which the caller logs.
  kill();
}

void QemuMachine::completeStart() {
  state_ = State::running;
  auto completion = std::move(startCompletion_);
  // Moving from it does not promise to leave it empty, and exited() tests it: a leftover would
  // have a finished start answered again as failed.
  startCompletion_ = nullptr;
  complete(completion);
}

void QemuMachine::event(const std::string& name, const nlohmann::json& data) {
  // Only the reason is recorded here; the state changes in exited(), once the process has really
  // ended. An event without a text reason counts as "unknown", which endingError() treats as an
  // error.
  if (name == "SHUTDOWN") {
    if (data.is_object() && data.contains("reason") && data["reason"].is_string())
      shutdownReason_ = data["reason"].get<std::string>();
    else
      shutdownReason_ = "unknown";
  } else if (name == "STOP" && state_ == State::running) {
    // Paused by QEMU itself (an I/O error, say), not by us.
    state_ = State::paused;
  } else if (name == "RESUME" && state_ == State::paused) {
    // Reached only from paused: during our own resume() the state is resuming, and QEMU's reply,
    // not this event, moves it to running.
    state_ = State::running;
  }
}

void QemuMachine::exited(const Process::ExitStatus& status, const std::string& logTail) {
  // The watch, the kill timer and the connection go first, so that none of them acts on a machine
  // whose QEMU has ended.
  if (bootWatch_) bootWatch_->cancel();
  if (killTimer_) killTimer_->invalidate();
  killTimer_.reset();
  if (qmp_) qmp_->close();
  qmp_.reset();
  auto started = std::move(startCompletion_);
  startCompletion_ = nullptr;
  // An end that was asked for is a success whatever the exit status, even after SIGKILL. A start
  // still pending fails first, then every waiting stop is answered; the state is already stopped
  // when they run.
  if (!stopCompletions_.empty()) {
    auto completions = std::move(stopCompletions_);
    stopCompletions_.clear();
    state_ = State::stopped;
    if (started) started(Status::error("The virtual machine was stopped while it started."));
    for (auto& c : completions)
      if (c) c(Status::OK());
    return;
  }
  // The start never completed, so its caller gets the error and the delegate is not told. The
  // reason is the watch's if it gave up, else QEMU's log tail, else the exit status.
  if (started) {
    state_ = State::stopped;
    started(Status::error(startFailure_ ? *startFailure_
                                        : "QEMU did not start: " +
                                              (logTail.empty() ? describeQemuExit(status) : logTail)));
    return;
  }
  // Here a completed start ended without a stop(), so the delegate hears of it, provided it still
  // exists.
  Status ending = endingError(shutdownReason_, status);
  auto delegate = delegate_.lock();
  if (ending) {
    state_ = State::stopped;
    if (delegate) delegate->guestDidStop(this);
  } else {
    state_ = State::error;
    std::string error = ending.message();
    // The tail is added only when QEMU itself failed; after a clean exit, as with a reset by the
    // guest, the reason stands alone.
    if (!logTail.empty() && !status.success()) error += " " + logTail;
    if (delegate) delegate->didStopWithError(this, error);
  }
}

void QemuMachine::kill() {
  process_->signal(SIGKILL);
}

void QemuMachine::stop(Completion completion) {
  // A start still waiting for QEMU is cut short too.
  if (!canStop() && state_ != State::stopping && state_ != State::starting)
    return complete(completion, Status::error("The virtual machine is not running."));
  // Later calls join the list and are answered together with the first, which alone sends "quit"
  // and sets the timer.
  bool first = state_ != State::stopping;
  state_ = State::stopping;
  stopCompletions_.push_back(std::move(completion));
  if (!first) return;
  // Without a QMP connection there is no way to ask, so QEMU is killed at once.
  if (!qmp_) return kill();
  qmp_->execute("quit", nullptr);
  std::weak_ptr<QemuMachine> weak = weak_from_this();
  // exited() cancels this when QEMU ends within the 5 seconds.
  killTimer_ = loop_->after(kQuitGraceSeconds, [weak] {
    if (auto machine = weak.lock()) machine->kill();
  });
}

// OK means that the request was sent, not that the guest will obey. The state stays as it is, and
// a refusal by QEMU is only logged.
Status QemuMachine::requestStop() {
  if (!canRequestStop())
    return Status::error("The virtual machine cannot be asked to stop in its current state.");
  if (!qmp_) return Status::error("The machine's control connection is closed.");
  qmp_->execute("system_powerdown", [log = log_](Status pressed) {
    if (!pressed) LogSink::write(log, "The power button could not be pressed: " + pressed.message());
  });
  return Status::OK();
}

void QemuMachine::pause(Completion completion) {
  if (!canPause() || !qmp_)
    return complete(completion, Status::error("The virtual machine cannot be paused now."));
  // If QEMU refuses, the machine counts as running again.
  runState("stop", State::pausing, State::paused, State::running, std::move(completion));
}

void QemuMachine::resume(Completion completion) {
  if (!canResume() || !qmp_)
    return complete(completion, Status::error("The virtual machine cannot be resumed now."));
  runState("cont", State::resuming, State::running, State::paused, std::move(completion));
}

void QemuMachine::runState(const char* command, State during, State done, State failed,
                           Completion completion) {
  state_ = during;
  std::weak_ptr<QemuMachine> weak = weak_from_this();
  // The completion is held apart from the weak machine, so the caller gets QEMU's answer even if
  // the machine is gone. For example, when stop() follows pause() before the reply, the state
  // stays stopping and the pause still reports its result.
  qmp_->execute(command, [weak, during, done, failed, completion](Status answered) {
    auto machine = weak.lock();
    // Left alone when something else (a stop, QEMU's exit) has moved the state meanwhile.
    if (machine && machine->state_ == during) machine->state_ = answered ? done : failed;
    if (completion) completion(answered);
  });
}

std::vector<std::shared_ptr<VirtioSocketDevice>> QemuMachine::socketDevices() {
  // vsock_ exists even without a configured socket device, because it also provides the boot
  // folder, so the configuration decides what is exposed.
  if (configuration_.socketDevices.empty()) return {};
  return {vsock_};
}

}  // namespace tavrin
