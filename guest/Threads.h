#pragma once
// The guest's threads, none detached: each piece of work runs at once on a thread of its own,
// and the owner's reaper joins a thread as soon as its work has ended, so a burst of
// connections leaves no thread behind. The guest ends by _exit with whatever still runs:
// stop() joins every thread whose work has ended and parks each one that ends after it, so a
// connection that hangs holds no power-off back and no thread is left ended and unjoined.
// Any thread may call it; the destructor never from a thread of its own.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/Status.h"

namespace tavrin::guest {

class Threads {
 public:
  Threads() : reaper_([this] { reap(); }) {}
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;
  // Waits for every work to end, parked ones included, and joins its thread.
  ~Threads() {
    stop();
    std::unique_lock<std::mutex> lock(mutex_);
    ending_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return running_.empty(); });
    std::list<std::thread> ended;
    ended.splice(ended.end(), ended_);
    lock.unlock();
    for (auto& thread : ended) thread.join();
  }

  // Runs work on a new thread; an error with errno as its code when no thread can be made.
  Status start(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    running_.emplace_back();
    auto self = std::prev(running_.end());
    try {
      // The thread's end waits for this lock, so it finds itself assigned.
      *self = std::thread([this, self, work = std::move(work)]() mutable {
        work();
        work = nullptr;  // what the work holds goes with it, before the thread is joined
        finish(self);
      });
    } catch (const std::system_error& e) {
      running_.erase(self);
      return statusFrom(e);
    }
    return Status::OK();
  }

  // The end of the guest: joins the reaper and every thread whose work has ended; a thread
  // whose work ends later waits for the process to end. Once; later calls wait for the first.
  void stop() {
    std::call_once(stopped_once_, [this] {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
      }
      reaper_.join();
      std::unique_lock<std::mutex> lock(mutex_);
      std::list<std::thread> ended;
      ended.splice(ended.end(), ended_);
      lock.unlock();
      for (auto& thread : ended) thread.join();
    });
  }

  // Threads whose work has not ended (parked ones count), those parked after stop(), and all
  // not joined yet.
  size_t running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_.size();
  }
  size_t parked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return parked_;
  }
  size_t unjoined() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_.size() + ended_.size();
  }

 private:
  void finish(std::list<std::thread>::iterator self) {
    std::unique_lock<std::mutex> lock(mutex_);
    // After stop() no one joins: a thread that ended would be left unjoined at the exit.
    if (stopped_) {
      ++parked_;
      changed_.wait(lock, [this] { return ending_; });
      --parked_;
    }
    ended_.splice(ended_.end(), running_, self);
    changed_.notify_all();
  }

  void reap() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !ended_.empty() || stopped_; });
      std::list<std::thread> ended;
      ended.splice(ended.end(), ended_);
      lock.unlock();
      for (auto& thread : ended) thread.join();
      lock.lock();
      if (stopped_) return;
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::list<std::thread> running_;
  std::list<std::thread> ended_;
  bool stopped_ = false;  // under mutex_
  bool ending_ = false;   // under mutex_: the destructor lets parked threads end
  size_t parked_ = 0;     // under mutex_
  std::once_flag stopped_once_;
  std::thread reaper_;  // last: starts once the rest is built
};

// The guest program's threads. It lasts as long as the process (never destroyed: the guest
// ends by _exit or a power-off).
inline Threads& threads() {
  static Threads* const all = new Threads;
  return *all;
}

}  // namespace tavrin::guest
