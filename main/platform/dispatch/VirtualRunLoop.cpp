/*
 * Runs the same kinds of work as a real loop, but on a clock that moves only when advance() is
 * called. runOne() is the single step beneath everything: advance() repeats it up to a later time,
 * drain() up to the present one, and run() is just a drain. Descriptors are real, so runUntil()
 * can wait in real time for other threads or processes while the virtual clock stands still.
 */
#include "platform/dispatch/VirtualRunLoop.h"

#include <algorithm>
#include <chrono>

#include "base/Guarded.h"

namespace tavrin {

VirtualRunLoop::VirtualRunLoop(double epoch, LogSink::Writer log)
    : log_(log), watches_(std::move(log)), epoch_(epoch), thread_(std::this_thread::get_id()) {}

VirtualRunLoop::~VirtualRunLoop() {
  watches_.clear();
  // A loop that is gone runs nothing; callbacks that hold their own timer's owner let it go.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& t : timers_) t->fn = nullptr;
}

std::shared_ptr<Watch> VirtualRunLoop::watch(int fd, WatchMode mode, std::function<void()> fn,
                                             std::shared_ptr<void> owned) {
  return watches_.add(fd, mode, std::move(fn), std::move(owned));
}

void VirtualRunLoop::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.push_back(std::move(fn));
  }
  watches_.wake();
}

std::shared_ptr<Timer> VirtualRunLoop::schedule(double seconds, double interval, std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  e->fireAt = uptime() + std::max(0.0, seconds);
  e->interval = interval;
  e->fn = std::move(fn);
  std::lock_guard<std::mutex> lock(mutex_);
  e->seq = sequence_++;
  timers_.push_back(e);
  return std::make_shared<TimerHandle>(e);
}

std::shared_ptr<Timer> VirtualRunLoop::after(double seconds, std::function<void()> fn) {
  return schedule(seconds, 0, std::move(fn));
}

std::shared_ptr<Timer> VirtualRunLoop::every(double seconds, std::function<void()> fn) {
  return schedule(seconds, std::max(seconds, 0.001), std::move(fn));
}

double VirtualRunLoop::uptime() const {
  return uptime_.load();
}
double VirtualRunLoop::now() const {
  return epoch_.load() + uptime_.load();
}

int VirtualRunLoop::localHour() const {
  long long t = static_cast<long long>(now()) + utcOffset_;
  // The remainder of a negative number is negative, hence the second step: t = -3600 gives -3600,
  // then 82800, which is hour 23.
  long long secOfDay = ((t % 86400) + 86400) % 86400;
  return static_cast<int>(secOfDay / 3600);
}

void VirtualRunLoop::setNow(double epoch) {
  // Shifts only the calendar clock; uptime and timers stay as they are. At uptime 50, setNow(1000)
  // stores 950, and now() gives 1000.
  epoch_ = epoch - uptime_.load();
}

bool VirtualRunLoop::isLoopThread() const {
  return std::this_thread::get_id() == thread_;
}

size_t VirtualRunLoop::pendingTimers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::count_if(timers_.begin(), timers_.end(), [](auto& e) { return e->valid.load(); });
}

// Runs one post or, if there is none, one timer due by limit; false when neither exists.
bool VirtualRunLoop::runOne(double limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!posted_.empty()) {
    auto fn = std::move(posted_.front());
    posted_.pop_front();
    lock.unlock();
    (void)runGuarded(fn, "a callback posted to the main loop", log_);
    return true;
  }
  timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [](auto& e) { return !e->valid; }),
                timers_.end());
  if (timers_.empty()) return false;
  auto next = *std::min_element(timers_.begin(), timers_.end(), timerBefore);
  if (next->fireAt > limit) return false;
  // The clock jumps to the timer's due time before its callback runs, and never backwards for an
  // overdue one.
  if (next->fireAt > uptime_.load()) uptime_ = next->fireAt;
  if (next->interval > 0) {
    next->fireAt += next->interval;
    // A new number puts the timer behind others already waiting for the same moment.
    next->seq = sequence_++;
  } else {
    next->valid = false;
  }
  auto fn = next->fn;
  lock.unlock();
  (void)runGuarded(fn, "a timer on the main loop", log_);
  return true;
}

void VirtualRunLoop::advance(double seconds) {
  double limit = uptime_.load() + std::max(0.0, seconds);
  // Descriptors are polled only once no post or timer is left, and a callback run there starts the
  // round again. advance(10) with a fresh every(4) fires at 4 and 8, then leaves the clock at 10.
  while (runOne(limit) || watches_.waitAndRun(0)) {
  }
  uptime_ = limit;
}

void VirtualRunLoop::drain() {
  while (runOne(uptime_.load()) || watches_.waitAndRun(0)) {
  }
}

void VirtualRunLoop::run() {
  drain();
}

bool VirtualRunLoop::runUntil(const std::function<bool()>& pred, double realTimeout) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(realTimeout);
  for (;;) {
    drain();
    if (pred()) return true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The poll inside drain() can swallow the wake of a post that arrived just before it.
      // Without this check the wait below could sleep although work is queued.
      if (!posted_.empty()) continue;
    }
    // Rounded up so that a remainder below a millisecond still waits instead of counting as
    // expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // One last pass, so that work which arrived right at the deadline still counts for pred.
      drain();
      return pred();
    }
    watches_.waitAndRun(static_cast<int>(std::min<int64_t>(left.count(), 1000)));
  }
}

}  // namespace tavrin
