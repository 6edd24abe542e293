/*
 * Boots, watches and stops one guest machine, and republishes its state to a JSON status file as
 * it changes. start() checks the preconditions, may hand the payload digest to a worker and begin
 * again afterwards, then builds the machine; startCompleted() goes on to the cold shell wait or
 * the readiness wait, either of which can end in running. A stop runs as a StopSequence, and its
 * end comes back through finish() or through the machine's own stop reports. Late callbacks
 * compare their machine with vm_, so vm_ is set before the machine is asked to start. Requests
 * from the guest are served on worker threads.
 */
#include "vm/VMController.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/JsonFile.h"
#include "basics/FilesFolder.h"
#include "basics/Log.h"
#include "basics/TavrinShared.h"
#include "platform/dispatch/WorkQueue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/ProcessInfo.h"
#include "protocol/TavrinGuestPatchCommand.h"
#include "vm/BootConfiguration.h"
#include "vm/ControlExchange.h"
#include "vm/GuestPatchRun.h"

namespace tavrin {

const char* VMController::rawValue(State state) {
  switch (state) {
    case State::notInstalled:
      return "notInstalled";
    case State::stopped:
      return "stopped";
    case State::starting:
      return "starting";
    case State::running:
      return "running";
    case State::stopping:
      return "stopping";
    case State::error:
      return "error";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; it reads as
  // an error.
  return "error";
}

// Null links become a default Links, so links_ is used without a null check everywhere else. ctx_
// is declared before readiness_ and coldSerial_, whose initializers in the class read it; keep
// that order.
VMController::VMController(std::shared_ptr<const Context> context, std::shared_ptr<Links> links)
    : ctx_(std::move(context)), links_(links ? std::move(links) : std::make_shared<Links>()) {
  // Assigned directly, because setState() would write the status file and call the links while the
  // object is still being built.
  state_ = TavrinShared::osInstalled() ? State::stopped : State::notInstalled;
  // The watch is this controller's own: it never outlives it.
  diskWatch_ = std::make_unique<DiskSpaceWatch>(ctx_->loop, diskWatchInterval, minFreeRunning, *this);
}

VMController::~VMController() = default;

// The file is written before the links are told, so a listener that reads it finds the new state.
// Whatever else belongs to the change (lastError_, readyAt_, bootStartedAt_) has to be assigned
// before this call, or the file shows the old value until the next write.
void VMController::setState(State state) {
  state_ = state;
  writeStatus();
  links_->machineChanged();
}

void VMController::setLoopback(std::optional<std::string> value) {
  loopback_ = std::move(value);
  writeStatus();
}

std::optional<double> VMController::bootSeconds() const {
  if (!bootStartedAt_ || !readyAt_) return std::nullopt;
  return *readyAt_ - *bootStartedAt_;
}

// Asks the machine object and not state_: while a stop is still under way the answer is no, but a
// start that is only waiting for its digest has no machine yet and does not hold up the exit.
bool VMController::canTerminateWithoutStopping() const {
  return !vm_ || vm_->state() == VirtualMachine::State::stopped;
}

std::optional<int64_t> VMController::freeBytes() const {
  return ctx_->facts.availableCapacity(TavrinShared::osDir());
}

// Builds the whole object anew each time, so an optional that has been reset loses its key instead
// of leaving a stale value behind.
void VMController::writeStatus() {
  nlohmann::json j;
  j["state"] = rawValue(state_);
  j["pid"] = ProcessInfo::pid();
  j["updatedAt"] = loop().now();
  j["hostProtocol"] = TavrinShared::hostProtocol;
  j["build"] = Bundle::versionOf(ctx_->bundle).value_or("");
  j["dataHome"] = TavrinShared::supportDir().string();
  if (bootStartedAt_) j["bootStartedAt"] = *bootStartedAt_;
  if (readyAt_) j["readyAt"] = *readyAt_;
  if (auto seconds = bootSeconds()) j["bootSeconds"] = *seconds;
  if (lastError_) j["error"] = *lastError_;
  if (loopback_) j["loopback"] = *loopback_;
  if (!machineName_.empty()) j["machine"] = machineName_;
  // Keys come out sorted: the object is an ordered map. Paths may hold bytes that are not
  // UTF-8; replaced, so the file keeps following the state. A read-only support folder keeps
  // the previous file; nothing to tell anyone.
  (void)JsonFile::write(j, TavrinShared::statusFile(), {.mode = 0644});
}

// Does nothing while a machine is up or a digest is pending, so repeated calls are harmless. It
// runs twice for a boot that needs a digest: the first pass ends in digestPayloadThenStart(), the
// second finds digestedPayload_ set and goes on, repeating the install, loopback and disk checks
// because things may have changed meanwhile.
void VMController::start() {
  if (vm_ && vm_->state() != VirtualMachine::State::stopped) return;
  if (digesting_) return;
  coldSerial_.cancelWait();
  coldSerial_.close();
  dropBridgedConnections();
  if (!TavrinShared::osInstalled()) {
    setState(State::notInstalled);
    return;
  }
  if (Status claimed = links_->mayStart(); !claimed) {
    fail(claimed.message());
    return;
  }
  // Unreadable free space does not block the boot. With 1,500,000,000 bytes free the text says 1.5
  // GB free, needs 2 GB.
  if (auto free = freeBytes(); free && *free < minFreeToStart) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "Not enough free space on this Mac to run TavrinOS safely (%.1f GB free, needs %.0f GB).",
                  static_cast<double>(*free) / 1e9, static_cast<double>(minFreeToStart) / 1e9);
    fail(text);
    return;
  }
  // Tests the outer optional only: a digest that ended without a payload still counts as done,
  // otherwise the second pass would ask for another digest and never boot.
  if (!digestedPayload_ && links_->guestUpdatePayloadNeedsDigest()) {
    digestPayloadThenStart();
    return;
  }
  auto made = makeConfiguration();
  if (!made) {
    fail("VM configuration failed: " + made.message());
    return;
  }
  const VirtualMachineConfiguration& configuration = *made;
  auto built = ctx_->makeMachine(configuration);
  if (!built) {
    fail("VM failed to start: " + built.message());
    return;
  }
  std::shared_ptr<VirtualMachine> machine = *built;
  // The delegate is a weak reference, so the controller must already be owned by a shared_ptr when
  // start() is called.
  machine->setDelegate(weak_from_this());
  vm_ = machine;
  machineName_ = machine->name();

  auto devices = machine->socketDevices();
  // A machine without a socket device still boots; control() and runGuestPatch() then answer that
  // nothing is running.
  socketDevice_ = devices.empty() ? nullptr : devices.front();
  if (socketDevice_) socketDevice_->setSocketListener(weak_from_this(), TavrinShared::hostOpenURLPort);

  // The times and the error of the previous boot are replaced before setState(), so the first
  // status file of this boot carries none of them. bootStartedAt_ also serves as the mark of this
  // boot in waitUntilReady().
  bootStartedAt_ = loop().now();
  readyAt_.reset();
  lastError_.reset();
  setState(State::starting);
  log("starting TavrinOS (cpus=" + std::to_string(configuration.cpuCount) +
      " mem=" + std::to_string(configuration.memorySize / 1048576) + "MiB)");

  std::weak_ptr<VMController> weak = weak_from_this();
  // The callback owns the machine, which therefore lives until its start has been reported, even
  // if a stop or a failure has let go of vm_ by then.
  machine->start([weak, machine](Status started) {
    if (auto self = weak.lock()) self->startCompleted(machine, started);
  });
}

// Shows starting although no machine exists yet. The ticket tells this request from later ones: a
// start takes ticket 1, a stop raises it to 2, a new start takes 3, and the first digest, arriving
// with ticket 1, is dropped even though digesting_ is true again.
void VMController::digestPayloadThenStart() {
  digesting_ = true;
  const uint64_t ticket = ++startTicket_;
  setState(State::starting);
  std::weak_ptr<VMController> weak = weak_from_this();
  // Called from the worker, so it only posts to the loop; the controller's members are touched
  // there and nowhere else. The failure callback below reports through it too, with no payload, so
  // digesting_ is cleared and the boot goes on without an update.
  auto started = [weak, ticket, loop = ctx_->loop](std::optional<std::filesystem::path> digested) {
    loop->post([weak, ticket, digested] {
      auto self = weak.lock();
      if (!self || !self->digesting_ || self->startTicket_ != ticket) return;
      self->digesting_ = false;
      self->digestedPayload_ = digested;
      self->start();
    });
  };
  runInBackground(
      *ctx_->work, [started, links = links_] { started(links->guestUpdatePayload()); }, WorkKind::general,
      [started](const Status&) { started(std::nullopt); });
}

// A completion that comes after a stop, or for a machine already replaced, is ignored; whoever
// changed the state deals with that machine.
void VMController::startCompleted(const std::shared_ptr<VirtualMachine>& machine, const Status& started) {
  if (vm_ != machine || state_ != State::starting) return;
  if (!started) {
    fail("VM failed to start: " + started.message());
    return;
  }
  if (coldSerial_.pending())
    waitForColdShell(machine);
  else
    waitUntilReady(bootStartedAt_);
  diskWatch_->start();
}

// Ends the boot altogether: with vm_ gone, a later start() can build a new machine. lastError_ is
// set before setState() so that the error state and its text reach the status file together.
void VMController::fail(const std::string& message) {
  coldSerial_.cancelWait();
  coldSerial_.close();
  log(message);
  lastError_ = message;
  vm_.reset();
  socketDevice_.reset();
  setState(State::error);
}

// The sequence first ends in stopped and then runs this completion, which turns the state into
// error, so the user sees why the guest went down. The reason is set only once the machine is
// down.
void VMController::diskSpaceLow(int64_t free) {
  char text[160];
  std::snprintf(text, sizeof text, "only %.2f GB free on this Mac; stopping TavrinOS to protect its disk",
                static_cast<double>(free) / 1e9);
  log(text);
  std::weak_ptr<VMController> weak = weak_from_this();
  stop(true, defaultStopBudget, nullptr, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->lastError_ = "Stopped: this Mac is almost out of disk space.";
    self->setState(State::error);
  });
}

void VMController::waitForColdShell(const std::shared_ptr<VirtualMachine>& machine) {
  coldSerial_.waitForShell(machine);
}

// The null check matters: with no current machine, a null argument would otherwise equal vm_.
bool VMController::stillWaitingForShell(const std::shared_ptr<VirtualMachine>& machine) const {
  return machine && vm_ == machine && state_ == State::starting;
}

// A cold boot becomes running without a readiness wait, so readyAt_ stays empty and no boot time
// is published for it.
void VMController::shellCommandDelivered() {
  log("Cold bootstrap command delivered after PID1 shell readiness");
  setState(State::running);
}

// Unlike fail(), this keeps vm_, the socket device and the console session. start() therefore
// refuses to boot a second machine beside this one, while stop() accepts the error state and can
// end it.
void VMController::shellFailed(const std::string& message) {
  // The machine keeps running; a later stop sees the undelivered command and stops it directly.
  log(message);
  lastError_ = message;
  setState(State::error);
}

// Uses up digestedPayload_: the exchange empties it, so the result serves one boot and the next
// asks the links again. The console callback opens coldSerial_, which is how startCompleted()
// later knows that this boot has a shell to wait for.
Result<VirtualMachineConfiguration> VMController::makeConfiguration() {
  // What the folder lookups throw is a failed configuration like any other.
  try {
    BootConfiguration::Inputs in;
    in.osDir = TavrinShared::osDir();
    in.consoleLog = TavrinShared::logsDir() / "console.log";
    // The digest a start just ran for this boot, else a lookup (cheap once digested). A cold
    // transaction needs its payload, so without one there is no token to ask for.
    in.updatePayload =
        digestedPayload_ ? *std::exchange(digestedPayload_, std::nullopt) : links_->guestUpdatePayload();
    in.coldBootstrapToken = in.updatePayload ? links_->coldBootstrapToken() : std::nullopt;
    in.devShell = TavrinShared::devShell();
    in.processorCount = ctx_->facts.processorCount();
    in.physicalMemory = ctx_->facts.physicalMemory();
    in.filesFolder = TavrinShared::activeSharedFolder();
    in.legacyAutoShareIgnored = !in.filesFolder && TavrinShared::legacyAutoShareIgnored();
    in.coldConsoleInput = [this](const std::filesystem::path& console) { return coldSerial_.open(console); };
    return BootConfiguration::make(in);
  } catch (const std::exception& e) {
    return statusFrom(e);
  }
}

// One command per connection on the guest control port.
void VMController::control(const std::string& command, double timeout,
                           std::function<void(Result<std::string> answer)> completion) {
  // Both refusals here call the completion at once, before control() returns, so a caller must be
  // ready for that.
  if (state_ != State::running || !socketDevice_) {
    completion(Status::error("TavrinOS is not running."));
    return;
  }
  if (!ControlExchange::receiveTimeout(timeout)) {
    completion(Status::error("not a receive timeout"));
    return;
  }
  // The callbacks hold the loop and the completion but not the controller, so the caller gets its
  // answer even if the controller is gone by then.
  socketDevice_->connect(
      TavrinShared::guestControlPort, [command, timeout, completion, loop = ctx_->loop](
                                          Result<std::shared_ptr<VirtioSocketConnection>> connected) {
        if (!connected) {
          completion(connected.status());
          return;
        }
        std::shared_ptr<VirtioSocketConnection> connection = *connected;
        if (!connection || connection->fileDescriptor() < 0) {
          completion(Status::error("The control connection is closed."));
          return;
        }
        // The connection travels with the exchange and its completion because the exchange works
        // on the bare descriptor, which must stay open until the answer is in. It is closed before
        // the completion runs, so a caller that sends its next command from there does not overlap
        // with this one.
        ControlExchange::start(*loop, connection->fileDescriptor(), connection, command, timeout,
                               [connection, completion](Result<std::string> answer) {
                                 connection->close();
                                 completion(std::move(answer));
                               });
      });
}

// The host link: connections the guest opens to the host.
void VMController::setGuestRequestHandlers(GuestRequests::Handlers handlers) {
  // Replaces the shared object instead of changing it: a worker already answering keeps the set it
  // started with.
  guestRequests_ = std::make_shared<const GuestRequests::Handlers>(std::move(handlers));
}

// Accepts every connection but bounds those that have sent nothing yet. Finished waits are cleared
// out first, so only silent ones count; at maxWaiting the oldest is given up to make room for the
// new one. heldConnections_ keeps the connection alive until answerGuest() releases it.
bool VMController::shouldAcceptNewConnection(std::shared_ptr<VirtioSocketConnection> connection) {
  heldConnections_.push_back(connection);
  std::erase_if(waitingRequests_, [](const auto& w) { return w->finished(); });
  if (waitingRequests_.size() >= GuestRequests::maxWaiting) {
    auto oldest = waitingRequests_.front();
    waitingRequests_.pop_front();
    oldest->giveUp();
  }
  std::weak_ptr<VMController> weak = weak_from_this();
  waitingRequests_.push_back(
      GuestRequests::Waiting::start(loop(), connection->fileDescriptor(), connection,
                                    [weak, connection](std::optional<std::string> request) {
                                      if (auto self = weak.lock())
                                        self->answerGuest(connection, std::move(request));
                                      else
                                        connection->close();
                                    }));
  return true;
}

// The request is read; only answering it may block (a link opened on the loop, the bring job).
void VMController::answerGuest(const std::shared_ptr<VirtioSocketConnection>& connection,
                               std::optional<std::string> request) {
  std::weak_ptr<VMController> weak = weak_from_this();
  // Closes the connection even when the controller is gone; only the list entry needs the
  // controller. A second call finds no entry and removes nothing.
  auto release = [weak, connection] {
    connection->close();
    auto self = weak.lock();
    if (!self) return;
    auto& held = self->heldConnections_;
    held.erase(std::remove(held.begin(), held.end(), connection), held.end());
  };
  // Silence or an empty request needs no handler, so it is dealt with on the loop without a
  // worker.
  if (!request || request->empty()) {
    GuestRequests::answerSilence(connection->fileDescriptor());
    release();
    return;
  }
  // heldConnections_ belongs to the main loop, so the worker posts the release instead of running
  // it. The failure callback does the same, or a request whose job failed would keep its
  // connection open.
  auto served = [release, loop = ctx_->loop] { loop->post(release); };
  auto open = GuestRequests::openOnLoop(ctx_->loop, ctx_->open);
  runInBackground(
      *ctx_->work,
      [served, connection, request = std::move(*request), handlers = guestRequests_, open] {
        GuestRequests::answer(connection->fileDescriptor(), request, *handlers, open);
        served();
      },
      WorkKind::guestLink, [served](const Status&) { served(); });
}

// Readiness (the health probes through the bridges) after a normal boot.
void VMController::waitUntilReady(std::optional<double> since) {
  // The first hook says whether the wait still concerns this boot: it turns false once a stop or
  // failure changes the state, or a later boot has another start time. The second sets readyAt_
  // before setState(), so the running state is published with its boot time: started at 100.0 and
  // ready at 112.5 gives 12.50s.
  readiness_.begin([this, since] { return state_ == State::starting && bootStartedAt_ == since; },
                   [this] {
                     readyAt_ = loop().now();
                     char line[64];
                     std::snprintf(line, sizeof line, "TavrinOS ready in %.2fs", bootSeconds().value_or(-1));
                     log(line);
                     setState(State::running);
                   });
}

void VMController::dropBridgedConnections() {
  links_->cutBridgedConnections();
}

// Stopping: the sequence, its end, and the machine's own reports that it stopped; pause and resume.
void VMController::stop(std::function<void()> completion) {
  stop(true, defaultStopBudget, nullptr, std::move(completion));
}

// start() runs as the stop's completion, when vm_ is already empty. With no machine the completion
// comes at once and this is a plain start; if the stop is given up, no start follows.
void VMController::restart() {
  std::weak_ptr<VMController> weak = weak_from_this();
  stop(true, defaultStopBudget, nullptr, [weak] {
    if (auto self = weak.lock()) self->start();
  });
}

void VMController::stop(bool forceOnTimeout, double budget, std::function<void()> onTimeout,
                        std::function<void()> completion) {
  // Cut on every path, before the state is looked at, so no bridged connection outlasts the
  // request to stop.
  dropBridgedConnections();
  if (!vm_) {
    if (digesting_) {
      // A start still waiting for its payload digest never boots.
      digesting_ = false;
      ++startTicket_;
      setState(State::stopped);
    }
    if (completion) completion();
    return;
  }
  // A stop is already under way and its sequence stays the only one. This caller hears through
  // onTimeout alone; its completion is not called.
  if (state_ != State::starting && state_ != State::running && state_ != State::error) {
    if (onTimeout) onTimeout();
    return;
  }
  // Read before the console wait is cancelled. True means a maintenance boot whose command was
  // never typed, which can lose the power at once; any other boot gets the clean stop.
  const bool maintenanceWithoutCommand = coldSerial_.undelivered();
  coldSerial_.cancelWait();
  // Leaving starting also disarms the boot's late callbacks: startCompleted(), the shell wait and
  // the readiness wait all test for that state.
  setState(State::stopping);
  log("stopping TavrinOS");

  std::weak_ptr<StopSequence::Owner> owner = weak_from_this();
  auto run = std::make_shared<StopSequence>(ctx_->loop, vm_, std::move(owner), std::move(completion));
  // Stored before the sequence runs, so a guest that goes down quickly is matched with its stop.
  // The sequence holds the controller weakly, so the two do not keep each other alive.
  stopCompletion_ = run;
  if (maintenanceWithoutCommand)
    run->runDirect(std::move(onTimeout));
  else
    run->runClean(socketDevice_, forceOnTimeout, budget, std::move(onTimeout));
}

// Ignores a sequence that has ended or that belongs to another machine. run->end() must stay last:
// its completion may call start(), which needs vm_ empty, and a setState() after it would
// overwrite the new boot's starting with stopped.
void VMController::finish(const std::shared_ptr<StopSequence>& run) {
  if (run->done() || vm_ != run->machine()) return;
  stopCompletion_.reset();
  coldSerial_.cancelWait();
  coldSerial_.close();
  vm_.reset();
  socketDevice_.reset();
  setState(State::stopped);
  run->end();
}

void VMController::guestDidStop(VirtualMachine* machine) {
  // Only the current machine counts; holding it weakly keeps a later machine at the
  // same address from being taken for it.
  if (!machine || vm_.get() != machine) return;
  std::weak_ptr<VirtualMachine> which = vm_;
  std::weak_ptr<VMController> weak = weak_from_this();
  loop().post([weak, which] {
    auto self = weak.lock();
    auto m = which.lock();
    if (self && m) self->handleGuestDidStop(m);
  });
}

// Serves both a requested stop and a guest that powered itself off. If finish() or fail() has
// already dropped this machine, the first test ends the matter.
void VMController::handleGuestDidStop(const std::shared_ptr<VirtualMachine>& machine) {
  if (vm_ != machine) return;
  coldSerial_.cancelWait();
  coldSerial_.close();
  dropBridgedConnections();
  log("TavrinOS powered off");
  // The local copy keeps the sequence alive after the member is cleared; finish() then does the
  // teardown and calls the waiting completion. Without a sequence the same teardown is done below,
  // with nobody to tell.
  if (auto run = stopCompletion_) {
    stopCompletion_.reset();
    finish(run);
    return;
  }
  vm_.reset();
  socketDevice_.reset();
  setState(State::stopped);
}

void VMController::didStopWithError(VirtualMachine* machine, const std::string& error) {
  if (!machine || vm_.get() != machine) return;
  std::weak_ptr<VirtualMachine> which = vm_;
  std::weak_ptr<VMController> weak = weak_from_this();
  // The error text is captured by value, since the reference is only good during the delegate
  // call.
  loop().post([weak, which, error] {
    auto self = weak.lock();
    auto m = which.lock();
    if (self && m) self->handleStopWithError(m, error);
  });
}

void VMController::handleStopWithError(const std::shared_ptr<VirtualMachine>& machine,
                                       const std::string& error) {
  if (vm_ != machine) return;
  dropBridgedConnections();
  // Taken out before fail(), so the member is already clear when the sequence's completion starts
  // another boot. The order is error state first, then end(): a restart begins from there and
  // start() clears the error, while the disk watch's completion puts its own reason in place of
  // this one.
  auto run = std::move(stopCompletion_);
  stopCompletion_.reset();
  fail("TavrinOS stopped: " + error);
  // A stop in progress ends here: the machine is down, so its budget step must not act
  // on it later, and its caller (quit, restart) goes on.
  if (run) run->end();
}

// Pausing leaves state_ at running, so the status file does not show it. Refusals answer false at
// once; otherwise the answer comes when the machine reports.
void VMController::pause(std::function<void(bool)> completion) {
  if (state_ != State::running || !vm_ || !vm_->canPause()) {
    if (completion) completion(false);
    return;
  }
  vm_->pause([completion](Status paused) {
    if (!paused) log("pause failed: " + paused.message());
    if (completion) completion(paused.ok());
  });
}

// Needs no test of state_, because pause() does not change it; the machine itself says whether it
// can resume.
void VMController::resume(std::function<void(bool)> completion) {
  if (!vm_ || !vm_->canResume()) {
    if (completion) completion(false);
    return;
  }
  vm_->resume([completion](Status resumed) {
    if (!resumed) log("resume failed: " + resumed.message());
    if (completion) completion(resumed.ok());
  });
}

// The guest patch: the script over the developer shell's port, the receipt from what the
// guest prints, and a watchdog for a guest that never ends the script.
void VMController::runGuestPatch(std::function<void(Result<nlohmann::json>)> completion) {
  // The deadline is a point on the loop's uptime, not a duration: with 90 seconds allowed, a call
  // at uptime 500 gives 590. A retry passes the same point on, so retries do not extend it.
  runGuestPatch(loop().uptime() + TavrinGuestPatchCommand::defaultDeadline, std::move(completion));
}

void VMController::runGuestPatch(double deadline, std::function<void(Result<nlohmann::json>)> completion) {
  if (state_ != State::running || !vm_ || !socketDevice_) {
    completion(GuestPatchRun::notRunning());
    return;
  }
  std::weak_ptr<GuestPatchRun::Owner> owner = weak_from_this();
  auto run = std::make_shared<GuestPatchRun>(ctx_->loop, std::move(owner), deadline, std::move(completion));
  run->connect(*socketDevice_);
}

// Asks the links each time instead of remembering what the current boot was given.
bool VMController::coldGuest() const {
  return links_->coldBootstrapToken().has_value();
}

// Only drops the controller's reference and does not close the connection. One that is not in the
// list is ignored.
void VMController::releaseConnection(const std::shared_ptr<VirtioSocketConnection>& connection) {
  heldConnections_.erase(std::remove(heldConnections_.begin(), heldConnections_.end(), connection),
                         heldConnections_.end());
}

}  // namespace tavrin
