// The cold maintenance boot's serial console, as the controller's start, stop and fail
// steps reach it. The serial itself (its pipe, its reader on console.log, the prompt
// match) attaches here together with the cold command line.
#include "vm/VMController.h"

namespace tavrin {

void VMController::cancelColdSerialWait() {
  if (coldSerialTimer_) coldSerialTimer_->invalidate();
  coldSerialTimer_.reset();
}

void VMController::closeColdSerial() {}

bool VMController::coldSerialPending() const {
  return false;
}

bool VMController::coldSerialUndelivered() const {
  return false;
}

void VMController::waitForColdShell(const std::shared_ptr<VirtualMachine>& machine) {
  (void)machine;
}

}  // namespace tavrin
