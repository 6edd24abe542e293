#include "platform/dispatch/WorkQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/Guarded.h"

namespace tavrin {

// Grows a thread when every worker is busy, so one slow exchange never holds up another,
// up to its bound.
class WorkQueues::Pool {
 public:
  Pool(const char* name, int maxThreads, const LogSink::Writer& log)
      : name_(name), maxThreads_(maxThreads), log_(log) {}
  ~Pool() { shutDown(); }

  std::string jobName() const { return std::string("a job of the ") + name_ + " worker pool"; }

  void submit(std::function<void()> work) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) {
      // Destroyed outside the lock: its captures may own objects whose ends take locks.
      lock.unlock();
      work = nullptr;
      return;
    }
    queue_.push_back(std::move(work));
    // An idle worker takes one queued job each; a woken one counts as idle until it has taken
    // its job, so compare with the queue rather than with zero.
    if (queue_.size() > static_cast<size_t>(idle_) && static_cast<int>(threads_.size()) < maxThreads_)
      threads_.emplace_back([this] { worker(); });
    else
      cv_.notify_one();
  }

  void shutDown() {
    std::deque<std::function<void()>> dropped;
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      dropped.swap(queue_);
      threads.swap(threads_);
    }
    cv_.notify_all();
    dropped.clear();
    for (auto& t : threads) t.join();
  }

 private:
  void worker() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      while (queue_.empty() && !stopping_) {
        ++idle_;
        cv_.wait(lock);
        --idle_;
      }
      if (stopping_) return;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      (void)runGuarded(work, jobName(), log_);
      // Its captures go before the next wait, not when the next job replaces it.
      work = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  const char* name_;
  const int maxThreads_;
  const LogSink::Writer& log_;  // the queues', which outlive their pools
  int idle_ = 0;
  bool stopping_ = false;
};

WorkQueues::WorkQueues(LogSink::Writer log)
    : log_(std::move(log)),
      general_(std::make_unique<Pool>("general", 32, log_)),
      control_(std::make_unique<Pool>("control", 16, log_)),
      guestLink_(std::make_unique<Pool>("guest link", 16, log_)) {}

WorkQueues::~WorkQueues() {
  shutDown();
}

void WorkQueues::shutDown() {
  general_->shutDown();
  control_->shutDown();
  guestLink_->shutDown();
}

WorkQueues::Pool& WorkQueues::pool(WorkKind kind) {
  switch (kind) {
    case WorkKind::control:
      return *control_;
    case WorkKind::guestLink:
      return *guestLink_;
    case WorkKind::general:
      break;
  }
  return *general_;
}

void WorkQueues::run(std::function<void()> work, WorkKind kind,
                     std::function<void(const Status& failure)> failed) {
  Pool& target = pool(kind);
  if (!failed) return target.submit(std::move(work));
  // Jobs end before the pools do, and the pools before log_.
  target.submit([work = std::move(work), failed = std::move(failed), where = target.jobName(), log = &log_] {
    if (Status ran = runGuarded(work, where, *log); !ran)
      (void)runGuarded([&] { failed(ran); }, where + "'s failure report", *log);
  });
}

}  // namespace tavrin
