// Stopping the guest without harming its disk: the power-off request first, the plug
// only when the budget ends and the caller allows it; pause, resume and restart; and
// the machine's own reports that it stopped.
#include <sys/socket.h>

#include "basics/Log.h"
#include "basics/TavrinShared.h"
#include "protocol/GuestServices.h"
#include "vm/VMController.h"

namespace tavrin {

void VMController::stop(std::function<void()> completion) {
  stop(true, defaultStopBudget, nullptr, std::move(completion));
}

void VMController::restart() {
  std::weak_ptr<VMController> weak = weak_from_this();
  stop(true, defaultStopBudget, nullptr, [weak] {
    if (auto self = weak.lock()) self->start();
  });
}

void VMController::stop(bool forceOnTimeout, double budget, std::function<void()> onTimeout,
                        std::function<void()> completion) {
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
  if (state_ != State::starting && state_ != State::running && state_ != State::error) {
    if (onTimeout) onTimeout();
    return;
  }
  const bool maintenanceWithoutCommand = coldSerial_.undelivered();
  coldSerial_.cancelWait();
  setState(State::stopping);
  log("stopping TavrinOS");

  auto run = std::make_shared<StopRun>();
  run->machine = vm_;
  run->completion = std::move(completion);
  stopCompletion_ = run;
  auto machine = vm_;
  std::weak_ptr<VMController> weak = weak_from_this();

  if (maintenanceWithoutCommand) {
    log("maintenance boot never received its command; stopping it directly");
    machine->stop([weak, run, onTimeout](std::optional<std::string> error) {
      auto self = weak.lock();
      if (!self) return;
      if (!error) return self->finish(run);
      // The guest went down by itself meanwhile: the stop did end.
      if (run->done) return;
      log("maintenance boot stop failed: " + *error);
      self->writeStopFailureRecord("VM stop failed; disk retained");
      if (onTimeout) onTimeout();
    });
    return;
  }

  sendPowerOff(machine);
  loop().after(budget, [weak, run, forceOnTimeout, onTimeout] {
    if (auto self = weak.lock()) self->stopBudgetEnded(run, forceOnTimeout, onTimeout);
  });
}

void VMController::sendPowerOff(const std::shared_ptr<VirtualMachine>& machine) {
  if (!socketDevice_) return;
  socketDevice_->connect(TavrinShared::guestControlPort,
                         [machine, loop = ctx_->loop](std::shared_ptr<VirtioSocketConnection> connection,
                                                      std::optional<std::string>) {
                           if (!connection) {
                             if (machine->canRequestStop()) machine->requestStop();
                             return;
                           }
                           const std::string request = std::string(GuestServices::Command::poweroff) + "\n";
                           ssize_t written = ::send(connection->fileDescriptor(), request.data(),
                                                    request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                           (void)written;  // no answer is read; the budget covers a guest that never heard it
                           loop->after(2, [connection] { connection->close(); });
                         });
}

void VMController::stopBudgetEnded(const std::shared_ptr<StopRun>& run, bool forceOnTimeout,
                                   std::function<void()> onTimeout) {
  if (run->done) return;
  if (forceOnTimeout) {
    log("clean shutdown timed out; forcing stop");
    std::weak_ptr<VMController> weak = weak_from_this();
    run->machine->stop([weak, run, onTimeout](std::optional<std::string> error) {
      auto self = weak.lock();
      if (!self) return;
      if (!error) return self->finish(run);
      // A guest that powered off before the plug was pulled has already finished this stop.
      if (run->done) return;
      self->writeStopFailureRecord("VM stop failed; disk retained");
      if (onTimeout) onTimeout();
    });
    return;
  }
  run->abandoned = true;
  log("update clean shutdown timed out; keeping prior Host, no forced VM stop");
  writeStopFailureRecord("Clean shutdown timed out");
  if (onTimeout) onTimeout();
}

void VMController::finish(const std::shared_ptr<StopRun>& run) {
  if (run->done || vm_ != run->machine) return;
  run->done = true;
  stopCompletion_.reset();
  coldSerial_.cancelWait();
  coldSerial_.close();
  vm_.reset();
  socketDevice_.reset();
  setState(State::stopped);
  if (!run->abandoned && run->completion) run->completion();
}

void VMController::writeStopFailureRecord(const std::string& error) {
  if (recordStopFailure) recordStopFailure(error);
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

void VMController::handleGuestDidStop(const std::shared_ptr<VirtualMachine>& machine) {
  if (vm_ != machine) return;
  coldSerial_.cancelWait();
  coldSerial_.close();
  dropBridgedConnections();
  log("TavrinOS powered off");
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
  auto run = std::move(stopCompletion_);
  stopCompletion_.reset();
  fail("TavrinOS stopped: " + error);
  // A stop in progress ends here: the machine is down, so its budget step must not act
  // on it later, and its caller (quit, restart) goes on.
  if (run && !run->done) {
    run->done = true;
    if (!run->abandoned && run->completion) run->completion();
  }
}

void VMController::pause(std::function<void(bool)> completion) {
  if (state_ != State::running || !vm_ || !vm_->canPause()) {
    if (completion) completion(false);
    return;
  }
  vm_->pause([completion](std::optional<std::string> error) {
    if (error) log("pause failed: " + *error);
    if (completion) completion(!error);
  });
}

void VMController::resume(std::function<void(bool)> completion) {
  if (!vm_ || !vm_->canResume()) {
    if (completion) completion(false);
    return;
  }
  vm_->resume([completion](std::optional<std::string> error) {
    if (error) log("resume failed: " + *error);
    if (completion) completion(!error);
  });
}

}  // namespace tavrin
