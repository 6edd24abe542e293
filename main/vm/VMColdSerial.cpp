// The cold maintenance boot's serial console, as the controller's start, stop and fail
// steps reach it: the wait for the shell's prompt and the one command typed there.
#include "basics/Log.h"
#include "vm/ColdBootstrapSerial.h"
#include "vm/VMController.h"

namespace tavrin {

void VMController::cancelColdSerialWait() {
  if (coldSerialTimer_) coldSerialTimer_->invalidate();
  coldSerialTimer_.reset();
  if (coldSerial_) coldSerial_->cancelWaiting();
}

void VMController::closeColdSerial() {
  if (coldSerial_) coldSerial_->closeAfterStop();
  coldSerial_.reset();
}

bool VMController::coldSerialPending() const {
  return coldSerial_ != nullptr;
}

bool VMController::coldSerialUndelivered() const {
  return coldSerial_ && !coldSerial_->delivered;
}

void VMController::waitForColdShell(const std::shared_ptr<VirtualMachine>& machine) {
  if (!coldSerial_ || state_ != State::starting) return;
  coldSerial_->arm(loop().uptime());
  const std::string generation = coldSerial_->generation;
  if (coldSerialTimer_) coldSerialTimer_->invalidate();
  std::weak_ptr<VMController> weakSelf = weak_from_this();
  std::weak_ptr<VirtualMachine> weakMachine = machine;
  // The timer holds itself weakly too: it is stored in the controller.
  auto timerSlot = std::make_shared<std::weak_ptr<Timer>>();
  coldSerialTimer_ = loop().every(0.1, [weakSelf, weakMachine, generation, timerSlot] {
    auto self = weakSelf.lock();
    auto machine = weakMachine.lock();
    auto timer = timerSlot->lock();
    if (!self || !machine || self->vm_ != machine || !self->coldSerial_ ||
        self->coldSerial_->generation != generation || self->state_ != State::starting) {
      if (timer) timer->invalidate();
      return;
    }
    auto outcome = self->coldSerial_->poll(generation, self->loop().uptime());
    if (outcome.kind == ColdBootstrapSerial::Outcome::waiting) return;
    if (timer) timer->invalidate();
    if (self->coldSerialTimer_ == timer) self->coldSerialTimer_.reset();
    switch (outcome.kind) {
      case ColdBootstrapSerial::Outcome::delivered:
        log("Cold bootstrap command delivered after PID1 shell readiness");
        self->setState(State::running);
        break;
      case ColdBootstrapSerial::Outcome::failed:
        // The machine keeps running; a later stop sees the undelivered command and stops it directly.
        log(outcome.message);
        self->lastError_ = outcome.message;
        self->setState(State::error);
        break;
      default:
        break;
    }
  });
  *timerSlot = coldSerialTimer_;
}

}  // namespace tavrin
