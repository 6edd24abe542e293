#pragma once
// The host's run loop: poll(2) on its watches and a wake descriptor, posts and timers under one
// lock. The thread rule is RunLoop's: post(), watch(), stop() and the clock from any thread, the
// rest on the loop's own thread.
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/RunLoopWatches.h"
#include "platform/dispatch/TimerEntry.h"

namespace tavrin {

class RealRunLoop : public RunLoop {
 public:
  // log: where a callback's escaped exception is reported.
  explicit RealRunLoop(LogSink::Writer log = {});
  ~RealRunLoop() override;
  void post(std::function<void()> fn) override;
  std::shared_ptr<Timer> after(double seconds, std::function<void()> fn) override;
  std::shared_ptr<Timer> every(double seconds, std::function<void()> fn) override;
  std::shared_ptr<Watch> watch(int fd, WatchMode mode, std::function<void()> fn,
                               std::shared_ptr<void> owned = nullptr) override;
  double uptime() const override;
  double now() const override;
  int localHour() const override;
  long localUTCOffset(double at) const override;
  void run() override;
  void stop() override;
  bool isLoopThread() const override;

 private:
  using Entry = TimerEntry;
  std::shared_ptr<Timer> schedule(double seconds, double interval, std::function<void()> fn);

  const LogSink::Writer log_;
  mutable std::mutex mutex_;
  RunLoopWatches watches_;  // also wakes the loop for posts, timers and stop
  std::deque<std::function<void()>> posted_;
  std::vector<std::shared_ptr<Entry>> timers_;
  unsigned long long sequence_ = 0;
  bool stopped_ = false;
  std::atomic<std::thread::id> thread_;  // asked from any thread
};

}  // namespace tavrin
