/*
 * Runs posted callbacks, timers and descriptor watches one at a time on the thread that calls
 * run(). Each turn takes one post if there is one, otherwise the earliest due timer, and otherwise
 * sleeps in poll until a descriptor, a wake or the next timer. Other threads change the queues
 * under mutex_ and then wake the poll. Callbacks run with the lock released, so they can post,
 * schedule or stop the loop themselves.
 */
#include "platform/dispatch/RealRunLoop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include "base/Guarded.h"

namespace tavrin {

namespace {
double monotonic() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

RealRunLoop::RealRunLoop(LogSink::Writer log)
    : log_(log), watches_(std::move(log)), thread_(std::this_thread::get_id()) {}

RealRunLoop::~RealRunLoop() {
  watches_.clear();
  // A loop that is gone runs nothing; callbacks that hold their own timer's owner let it go.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& t : timers_) t->fn = nullptr;
}

std::shared_ptr<Watch> RealRunLoop::watch(int fd, WatchMode mode, std::function<void()> fn,
                                          std::shared_ptr<void> owned) {
  return watches_.add(fd, mode, std::move(fn), std::move(owned));
}

void RealRunLoop::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.push_back(std::move(fn));
  }
  watches_.wake();
}

std::shared_ptr<Timer> RealRunLoop::schedule(double seconds, double interval, std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  // Negative delays count as zero, so such a timer is due at once but still runs from the loop,
  // not from this call.
  e->fireAt = uptime() + std::max(0.0, seconds);
  e->interval = interval;
  e->fn = std::move(fn);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    e->seq = sequence_++;
    timers_.push_back(e);
  }
  watches_.wake();
  return std::make_shared<TimerHandle>(e);
}

std::shared_ptr<Timer> RealRunLoop::after(double seconds, std::function<void()> fn) {
  return schedule(seconds, 0, std::move(fn));
}

std::shared_ptr<Timer> RealRunLoop::every(double seconds, std::function<void()> fn) {
  // An interval of 0 marks a one-shot timer, so the floor of a millisecond keeps every(0)
  // repeating.
  return schedule(seconds, std::max(seconds, 0.001), std::move(fn));
}

double RealRunLoop::uptime() const {
  return monotonic();
}

double RealRunLoop::now() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

int RealRunLoop::localHour() const {
  std::time_t t = static_cast<std::time_t>(now());
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_hour;
}

long RealRunLoop::localUTCOffset(double at) const {
  std::time_t t = static_cast<std::time_t>(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

bool RealRunLoop::isLoopThread() const {
  return std::this_thread::get_id() == thread_;
}

void RealRunLoop::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing resets this, so a later run() returns without running anything.
    stopped_ = true;
  }
  watches_.wake();
}

void RealRunLoop::run() {
  // The loop may have been constructed on another thread; from here on isLoopThread() answers for
  // the one that runs it.
  thread_ = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mutex_);
  int busy = 0;  // turns in a row without a wait: descriptors get a look now and then all the same
  while (!stopped_) {
    // After 16 turns without a wait the 17th polls with timeout 0, so a steady stream of posts or
    // due timers cannot starve the descriptors.
    if (++busy > 16) {
      busy = 0;
      lock.unlock();
      watches_.waitAndRun(0);
      lock.lock();
      continue;
    }
    if (!posted_.empty()) {
      auto fn = std::move(posted_.front());
      posted_.pop_front();
      lock.unlock();
      (void)runGuarded(fn, "a callback posted to the main loop", log_);
      lock.lock();
      continue;
    }
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [](auto& e) { return !e->valid; }),
                  timers_.end());
    std::shared_ptr<Entry> next;
    double wait = -1;
    if (!timers_.empty()) {
      next = *std::min_element(timers_.begin(), timers_.end(), timerBefore);
      wait = next->fireAt - monotonic();
    }
    if (!next || wait > 0) {
      // Rounded up, since 0.4 ms cut to 0 would spin until the timer is due. The cap of one day
      // keeps the value within int; waking early is harmless because the wait is worked out anew.
      // -1 sleeps until a descriptor or a wake.
      int timeoutMs = next ? static_cast<int>(std::min(std::ceil(wait * 1000), 86'400'000.0)) : -1;
      // A post made between this unlock and the poll is not missed: its wake leaves the eventfd
      // readable, so the poll returns at once.
      lock.unlock();
      watches_.waitAndRun(timeoutMs);
      lock.lock();
      busy = 0;
      continue;
    }
    if (next->interval > 0) {
      next->fireAt += next->interval;
      // Missed firings are dropped, not made up. With interval 1 and due time 10, a turn at 10.2
      // sets 11, but a turn at 13.5 finds 11 already past and sets 14.5.
      if (next->fireAt < monotonic()) next->fireAt = monotonic() + next->interval;
      next->seq = sequence_++;
    } else {
      // Ended before its callback runs, so isValid() is already false inside it; the next turn
      // that looks at timers erases the entry.
      next->valid = false;
    }
    auto fn = next->fn;  // a copy: the callback may invalidate or replace its own timer
    lock.unlock();
    (void)runGuarded(fn, "a timer on the main loop", log_);
    lock.lock();
  }
}

}  // namespace tavrin
