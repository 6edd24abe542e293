/*
 * Checks free space on a timer and warns the guest's owner at most once per start. An unreadable
 * value counts as no news, and the next tick tries again.
 */
#include "vm/DiskSpaceWatch.h"

namespace tavrin {

DiskSpaceWatch::DiskSpaceWatch(std::shared_ptr<RunLoop> loop, double interval, int64_t floor, Guest& guest)
    : loop_(std::move(loop)), interval_(interval), floor_(floor), guest_(guest) {}

DiskSpaceWatch::~DiskSpaceWatch() {
  stop();
}

void DiskSpaceWatch::start() {
  stop();
  timer_ = loop_->every(interval_, self_.bind([](DiskSpaceWatch& watch) { watch.check(); }));
}

void DiskSpaceWatch::stop() {
  if (timer_) timer_->invalidate();
  timer_.reset();
}

void DiskSpaceWatch::check() {
  if (!guest_.guestUp()) return stop();
  auto free = guest_.freeBytes();
  if (!free || *free >= floor_) return;
  // Stopped before the report, so the owner already sees watching() as false and may call start()
  // again from inside it.
  stop();
  guest_.diskSpaceLow(*free);
}

}  // namespace tavrin
