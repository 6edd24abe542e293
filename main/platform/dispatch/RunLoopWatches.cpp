#include "platform/dispatch/RunLoopWatches.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/Guarded.h"

namespace tavrin {

struct RunLoopWatches::Entry {
  int fd = -1;
  WatchMode mode = WatchMode::repeating;
  std::function<void()> fn;
  std::shared_ptr<void> owned;
  std::atomic<bool> active{true};
};

namespace {

void wakeUp(const UniqueFd& fd) {
  uint64_t one = 1;
  while (::write(fd.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

class WatchHandle : public Watch {
 public:
  WatchHandle(std::shared_ptr<RunLoopWatches::Entry> e, std::shared_ptr<UniqueFd> wake)
      : entry_(std::move(e)), wake_(std::move(wake)) {}
  // The loop's poll may hold the descriptor: wake it so it lets go before the caller closes it.
  void cancel() override {
    if (entry_->active.exchange(false)) wakeUp(*wake_);
  }
  bool isActive() const override { return entry_->active; }

 private:
  std::shared_ptr<RunLoopWatches::Entry> entry_;
  std::shared_ptr<UniqueFd> wake_;
};

}  // namespace

RunLoopWatches::RunLoopWatches(LogSink::Writer log)
    : log_(std::move(log)), wake_(std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))) {}

void RunLoopWatches::wake() {
  wakeUp(*wake_);
}

std::shared_ptr<Watch> RunLoopWatches::add(int fd, WatchMode mode, std::function<void()> fn,
                                           std::shared_ptr<void> owned) {
  auto e = std::make_shared<Entry>();
  e->fd = fd;
  e->mode = mode;
  e->fn = std::move(fn);
  e->owned = std::move(owned);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(e);
  }
  wake();
  return std::make_shared<WatchHandle>(e, wake_);
}

bool RunLoopWatches::waitAndRun(int timeoutMs) {
  std::vector<std::shared_ptr<Entry>> watched;
  // Ended watches are let go of outside the lock: what their callbacks hold may, as it goes,
  // take a lock of its own and add or cancel a watch.
  std::vector<std::shared_ptr<Entry>> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto firstEnded =
        std::stable_partition(entries_.begin(), entries_.end(), [](auto& e) { return bool(e->active); });
    ended.assign(std::make_move_iterator(firstEnded), std::make_move_iterator(entries_.end()));
    entries_.erase(firstEnded, entries_.end());
    watched = entries_;
  }
  ended.clear();
  std::vector<pollfd> fds;
  fds.push_back({wake_->get(), POLLIN, 0});
  for (auto& e : watched)
    fds.push_back({e->fd, static_cast<short>(e->mode == WatchMode::writableOnce ? POLLOUT : POLLIN), 0});
  int n = ::poll(fds.data(), fds.size(), timeoutMs);
  if (n <= 0) return false;
  if (fds[0].revents) {
    uint64_t count;
    while (::read(wake_->get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
  }
  bool ran = false;
  for (size_t i = 1; i < fds.size(); ++i) {
    auto& e = watched[i - 1];
    if (!fds[i].revents || !e->active) continue;
    if (e->mode != WatchMode::repeating) e->active = false;
    (void)runGuarded(e->fn, "a descriptor watched by the main loop", log_);
    ran = true;
  }
  return ran;
}

void RunLoopWatches::clear() {
  std::vector<std::shared_ptr<Entry>> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& e : entries_) e->active = false;
    ended.swap(entries_);
  }
  // As with timers: a callback that holds its own watch's owner lets it go with the loop.
  for (auto& e : ended) {
    e->fn = nullptr;
    e->owned.reset();
  }
}

namespace {

// Without a pidfd: a look every tenth of a second, each a timer of its own, so nothing is left
// scheduled once the child has ended or the watch is cancelled.
class EndPoller : public Watch, public std::enable_shared_from_this<EndPoller> {
 public:
  EndPoller(RunLoop* loop, pid_t pid, std::function<void()> ended)
      : loop_(loop), pid_(pid), ended_(std::move(ended)) {}
  void cancel() override {
    active_ = false;
    if (auto t = std::exchange(timer_, nullptr)) t->invalidate();
  }
  bool isActive() const override { return active_; }
  void schedule() {
    timer_ = loop_->after(0.1, [self = shared_from_this()] { self->tick(); });
  }

 private:
  void tick() {
    timer_.reset();
    if (!active_) return;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0)
      return schedule();
    active_ = false;
    if (ended_) ended_();
  }

  RunLoop* loop_;
  pid_t pid_;
  std::function<void()> ended_;
  std::shared_ptr<Timer> timer_;
  bool active_ = true;
};

}  // namespace

std::shared_ptr<Watch> RunLoop::watchProcessEnd(pid_t pid, int pidfd, std::function<void()> ended) {
  if (pidfd >= 0) return watch(pidfd, WatchMode::once, std::move(ended));
  auto poller = std::make_shared<EndPoller>(this, pid, std::move(ended));
  poller->schedule();
  return poller;
}

std::shared_ptr<Watch> RunLoop::watchSignal(int signo, std::function<void()> fn) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  auto fd = std::make_shared<UniqueFd>(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!*fd) return nullptr;
  int raw = fd->get();
  return watch(
      raw, WatchMode::repeating,
      [raw, fn = std::move(fn)] {
        signalfd_siginfo info;
        bool arrived = false;
        while (::read(raw, &info, sizeof info) == sizeof info) arrived = true;
        if (arrived && fn) fn();
      },
      fd);
}

}  // namespace tavrin
