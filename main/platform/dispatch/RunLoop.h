#pragma once
// The main queue and the clock. Everything that touches the host's long-lived
// objects runs on it; other threads hand work over with post().
// post(), watch(), Watch::cancel() and the clock are safe from any thread; after(), every() and
// run() belong to the loop's own thread.
#include <sys/types.h>

#include <functional>
#include <memory>

namespace tavrin {

class Timer {
 public:
  virtual ~Timer() = default;
  virtual void invalidate() = 0;
  virtual bool isValid() const = 0;
};

// A descriptor the loop watches; cancel() ends it (from any thread, also from its callback).
// Dropping the handle leaves the watch running, as with timers.
class Watch {
 public:
  virtual ~Watch() = default;
  virtual void cancel() = 0;
  virtual bool isActive() const = 0;
};

// writableOnce: the first time fd can be written (or has failed), then no more.
enum class WatchMode { repeating, once, writableOnce };

class RunLoop {
 public:
  virtual ~RunLoop() = default;

  // Safe from any thread; runs fn on the loop's thread in posting order.
  virtual void post(std::function<void()> fn) = 0;
  // Once, after the given number of seconds. Main thread only.
  virtual std::shared_ptr<Timer> after(double seconds, std::function<void()> fn) = 0;
  // Repeating until invalidated (also from inside its own callback). Main thread only.
  virtual std::shared_ptr<Timer> every(double seconds, std::function<void()> fn) = 0;

  // fn runs on the loop each time fd can be read, has hung up or failed, until cancelled (once:
  // the first time only). It must read what woke it, or it runs again at once. The caller keeps
  // fd open while the watch lasts; owned, when given, is closed when the watch ends. Safe from
  // any thread.
  virtual std::shared_ptr<Watch> watch(int fd, WatchMode mode, std::function<void()> fn,
                                       std::shared_ptr<void> owned = nullptr) = 0;
  // Once, when the child has ended; the caller reaps it. Through its pidfd, or where the kernel
  // has none by looking every tenth of a second (main thread only then).
  std::shared_ptr<Watch> watchProcessEnd(pid_t pid, int pidfd, std::function<void()> ended);
  // Each time the signal arrives. The signal must be blocked in every thread (signalfd).
  // Null when the kernel refuses a signalfd.
  std::shared_ptr<Watch> watchSignal(int signo, std::function<void()> fn);

  // Clock. Safe from any thread.
  virtual double uptime() const = 0;  // monotonic seconds
  virtual double now() const = 0;     // seconds since 1970-01-01 UTC
  virtual int localHour() const = 0;  // hour of the local calendar day, 0...23
  // The local time zone's offset from UTC, in seconds, at a time (seconds since 1970).
  virtual long localUTCOffset(double at) const = 0;

  // Runs until stop(); the real loop blocks, the virtual loop drains what is due.
  virtual void run() = 0;
  virtual void stop() = 0;
  virtual bool isLoopThread() const = 0;
};

}  // namespace tavrin
