#pragma once
// A run loop on virtual time for tests: nothing sleeps; advance() moves the clock
// and runs what falls due, in time order, equal times in scheduling order.
// The test's thread drives it (advance, drain, runUntil); post() and watch() from any thread.
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/RunLoopWatches.h"
#include "platform/dispatch/TimerEntry.h"

namespace tavrin {

class VirtualRunLoop : public RunLoop {
 public:
  static constexpr double defaultEpoch = 1'800'000'000.0;
  // epoch: the virtual "now" in seconds since 1970 at uptime 0; log: where a callback's
  // escaped exception is reported.
  explicit VirtualRunLoop(double epoch = defaultEpoch, LogSink::Writer log = {});
  ~VirtualRunLoop() override;
  void post(std::function<void()> fn) override;
  std::shared_ptr<Timer> after(double seconds, std::function<void()> fn) override;
  std::shared_ptr<Timer> every(double seconds, std::function<void()> fn) override;
  // Real descriptors: what is ready runs in drain(), advance() and runUntil().
  std::shared_ptr<Watch> watch(int fd, WatchMode mode, std::function<void()> fn,
                               std::shared_ptr<void> owned = nullptr) override;
  double uptime() const override;
  double now() const override;
  int localHour() const override;
  long localUTCOffset(double) const override { return utcOffset_; }
  void run() override;  // runs what is due now
  void stop() override {}
  bool isLoopThread() const override;

  // Moves virtual time forward, running every posted item and timer due on the way.
  void advance(double seconds);
  // Runs posted work and timers due now until nothing is left.
  void drain();
  // Waits in real time (up to realTimeout seconds) for work posted from other threads,
  // running it as it comes, until pred() holds. Virtual time does not move.
  bool runUntil(const std::function<bool()>& pred, double realTimeout = 10.0);
  // Local time zone offset from UTC in seconds for localHour().
  void setUTCOffset(int seconds) { utcOffset_ = seconds; }
  // Sets the wall clock (seconds since 1970) without moving uptime.
  void setNow(double epoch);
  size_t pendingTimers() const;

 private:
  using Entry = TimerEntry;
  std::shared_ptr<Timer> schedule(double seconds, double interval, std::function<void()> fn);
  bool runOne(double limit);  // runs the next posted item or timer due by limit

  const LogSink::Writer log_;
  mutable std::mutex mutex_;
  RunLoopWatches watches_;  // also wakes runUntil() for posts
  std::deque<std::function<void()>> posted_;
  std::vector<std::shared_ptr<Entry>> timers_;
  unsigned long long sequence_ = 0;
  std::atomic<double> uptime_{0};
  std::atomic<double> epoch_;
  int utcOffset_ = 0;
  std::thread::id thread_;
};

}  // namespace tavrin
