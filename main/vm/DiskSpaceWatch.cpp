#include "vm/DiskSpaceWatch.h"

namespace tavrin {

DiskSpaceWatch::DiskSpaceWatch(std::shared_ptr<RunLoop> loop, double interval, int64_t floor, Hooks hooks)
    : loop_(std::move(loop)), interval_(interval), floor_(floor), hooks_(std::move(hooks)) {}

DiskSpaceWatch::~DiskSpaceWatch() {
  stop();
}

void DiskSpaceWatch::start() {
  stop();
  std::weak_ptr<DiskSpaceWatch*> weak = self_;
  timer_ = loop_->every(interval_, [weak] {
    if (auto self = weak.lock()) (*self)->check();
  });
}

void DiskSpaceWatch::stop() {
  if (timer_) timer_->invalidate();
  timer_.reset();
}

void DiskSpaceWatch::check() {
  if (!hooks_.guestUp()) return stop();
  auto free = hooks_.freeBytes();
  if (!free || *free >= floor_) return;
  stop();
  hooks_.low(*free);
}

}  // namespace tavrin
