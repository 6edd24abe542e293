// A full volume would break the guest's writes and can damage its file system: while
// the guest starts or runs, the free space is checked every 30 seconds.
#include <cstdio>

#include "basics/Log.h"
#include "vm/VMController.h"

namespace tavrin {

void VMController::watchDiskSpace() {
  if (diskTimer_) diskTimer_->invalidate();
  std::weak_ptr<VMController> weak = weak_from_this();
  diskTimer_ = loop().every(diskWatchInterval, [weak] {
    if (auto self = weak.lock()) self->checkDiskSpace();
  });
}

void VMController::checkDiskSpace() {
  if (state_ != State::starting && state_ != State::running) {
    if (diskTimer_) diskTimer_->invalidate();
    diskTimer_.reset();
    return;
  }
  auto free = freeBytes();
  if (!free || *free >= minFreeRunning) return;
  char text[160];
  std::snprintf(text, sizeof text, "only %.2f GB free on this Mac; stopping TavrinOS to protect its disk",
                static_cast<double>(*free) / 1e9);
  log(text);
  std::weak_ptr<VMController> weak = weak_from_this();
  stop(true, defaultStopBudget, nullptr, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->lastError_ = "Stopped: this Mac is almost out of disk space.";
    self->setState(State::error);
  });
}

}  // namespace tavrin
