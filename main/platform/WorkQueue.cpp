/*
 * Runs blocking jobs on detached worker threads, with a separate bounded pool for each kind of
 * work. A submitted job joins its pool's queue under the mutex and either wakes a waiting worker
 * or starts a new one. Workers take jobs from the front and run them with the mutex released. An
 * optional failure handler runs on the same worker, right after the job that threw.
 */
#include "platform/WorkQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/Guarded.h"

namespace tavrin {

namespace {

// Grows a thread when every worker is busy, so one slow exchange never holds up another,
// up to its bound.
class Pool {
 public:
  Pool(const char* name, int maxThreads) : name_(name), maxThreads_(maxThreads) {}

  std::string jobName() const { return std::string("a job of the ") + name_ + " worker pool"; }

  void submit(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(work));
    if (idle_ == 0 && threads_ < maxThreads_) {
      ++threads_;
      std::thread([this] { worker(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

 private:
  void worker() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // Tested again after each wake-up: a worker coming back from its job may have taken the
      // entry first, and waits can end without a notification.
      while (queue_.empty()) {
        ++idle_;
        cv_.wait(lock);
        --idle_;
      }
      auto work = std::move(queue_.front());
      queue_.pop_front();
      // Released while the job runs, so a slow job blocks neither submit() nor the other workers.
      lock.unlock();
      runGuarded(work, jobName());
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  const char* name_;
  const int maxThreads_;
  int threads_ = 0;
  int idle_ = 0;
};

Pool& pool(WorkKind kind) {
  // Live until exit; workers never outlive them.
  static Pool* general = new Pool("general", 32);
  static Pool* control = new Pool("control", 16);
  static Pool* guestLink = new Pool("guest link", 16);
  switch (kind) {
    case WorkKind::control:
      return *control;
    case WorkKind::guestLink:
      return *guestLink;
    case WorkKind::general:
      break;
  }
  return *general;
}

}  // namespace

void runInBackground(std::function<void()> work, WorkKind kind,
                     std::function<void(const std::string& error)> failed) {
  if (!failed) return pool(kind).submit(std::move(work));
  // The inner guard takes the exception before the worker's own guard can, which is how its text
  // reaches failed; the second guard covers a handler that throws.
  pool(kind).submit([work = std::move(work), failed = std::move(failed), where = pool(kind).jobName()] {
    if (auto error = runGuarded(work, where))
      runGuarded([&] { failed(*error); }, where + "'s failure report");
  });
}

}  // namespace tavrin
