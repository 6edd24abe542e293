#pragma once
// The global queues: worker threads for blocking work, one pool per kind of wait, so that
// guests that hold connections open and silent cannot keep the host's own exchanges and
// probes waiting. Results go back with the loop's post().
// run() from any thread; shutDown() and the destructor never on a worker.
#include <functional>
#include <memory>
#include <string>

#include "base/LogSink.h"
#include "base/Status.h"

namespace tavrin {

enum class WorkKind {
  general,    // HTTP to the guest's services, digests, packing
  control,    // the guest patch on the developer shell, bounded by its watchdog
  guestLink,  // answers to requests the guest opened (read on the loop), each bounded by a write timeout
};

// The three pools of one host (or one test), made with its Context. Their threads are joined
// when the pools shut down: shutDown(), or the destructor, which must not run on a worker.
//
// At shut-down a job already running is waited for; a job still queued is dropped unrun, and
// destroyed there, before shutDown returns, so nothing it captured outlives the owner's
// teardown. Work submitted after shut-down is dropped the same way. Dropping rather than
// draining keeps the end bounded: a queued job may be an exchange that waits its full timeout.
class WorkQueues {
 public:
  // log: where a job's escaped exception is reported.
  explicit WorkQueues(LogSink::Writer log = {});
  ~WorkQueues();
  WorkQueues(const WorkQueues&) = delete;
  WorkQueues& operator=(const WorkQueues&) = delete;

  // Runs work on a thread of kind's pool; the pool grows to its bound, then work waits its turn.
  // An exception that escapes work is logged and the worker goes on; failed, when given, then
  // runs on that worker with the exception's text, so the work's completion still hears of it.
  void run(std::function<void()> work, WorkKind kind = WorkKind::general,
           std::function<void(const Status& failure)> failed = {});

  // Drops queued work, waits for running work, joins every thread. Idempotent.
  void shutDown();

 private:
  class Pool;
  Pool& pool(WorkKind kind);
  const LogSink::Writer log_;
  std::unique_ptr<Pool> general_, control_, guestLink_;
};

// The same as queues.run: the spelling the host's subsystems use.
inline void runInBackground(WorkQueues& queues, std::function<void()> work, WorkKind kind = WorkKind::general,
                            std::function<void(const Status& failure)> failed = {}) {
  queues.run(std::move(work), kind, std::move(failed));
}

}  // namespace tavrin
