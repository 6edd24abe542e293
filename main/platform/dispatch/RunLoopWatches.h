#pragma once
// The descriptors a loop watches, shared by the real and the virtual loop: both wait in
// poll(2) on them and on a wake descriptor of their own.
// add() and wake() from any thread (a lock guards the watches); waitAndRun() on the loop's own
// thread only.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/LogSink.h"
#include "base/UniqueFd.h"
#include "platform/dispatch/RunLoop.h"

namespace tavrin {

class RunLoopWatches {
 public:
  // log: where a callback's escaped exception is reported.
  explicit RunLoopWatches(LogSink::Writer log);
  // Makes a blocked wait return; safe from any thread.
  void wake();
  std::shared_ptr<Watch> add(int fd, WatchMode mode, std::function<void()> fn, std::shared_ptr<void> owned);
  // Waits up to timeoutMs (-1: without end, 0: not at all) for a watched descriptor or a wake,
  // then runs the callbacks of those that are ready. True when a callback ran.
  bool waitAndRun(int timeoutMs);
  // Ends every watch (the loop goes away).
  void clear();

  struct Entry;

 private:
  const LogSink::Writer log_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::shared_ptr<UniqueFd> wake_;  // shared with the handles, which may outlive the loop
};

}  // namespace tavrin
