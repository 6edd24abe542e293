#pragma once
// Shared by both loops: one scheduled timer.
// invalidate() and isValid() from any thread; the rest under its loop's lock.
#include <atomic>
#include <functional>
#include <memory>

#include "platform/dispatch/RunLoop.h"

namespace tavrin {

struct TimerEntry {
  double fireAt = 0;
  double interval = 0;  // 0: once
  unsigned long long seq = 0;
  std::function<void()> fn;
  std::atomic<bool> valid{true};
};

class TimerHandle : public Timer {
 public:
  explicit TimerHandle(std::shared_ptr<TimerEntry> e) : entry_(std::move(e)) {}
  void invalidate() override { entry_->valid = false; }
  bool isValid() const override { return entry_->valid; }

 private:
  std::shared_ptr<TimerEntry> entry_;
};

// Earliest due first; equal times in scheduling order.
inline bool timerBefore(const std::shared_ptr<TimerEntry>& a, const std::shared_ptr<TimerEntry>& b) {
  if (a->fireAt != b->fireAt) return a->fireAt < b->fireAt;
  return a->seq < b->seq;
}

}  // namespace tavrin
