#pragma once
// The main queue and the clock. Everything that touches the host's long-lived
// objects runs on it; other threads hand work over with post().
#include <functional>
#include <memory>

namespace tavrin {

class Timer {
 public:
  virtual ~Timer() = default;
  virtual void invalidate() = 0;
  virtual bool isValid() const = 0;
};

class RunLoop {
 public:
  virtual ~RunLoop() = default;

  // Safe from any thread; runs fn on the loop's thread in posting order.
  virtual void post(std::function<void()> fn) = 0;
  // Once, after the given number of seconds. Main thread only.
  virtual std::shared_ptr<Timer> after(double seconds, std::function<void()> fn) = 0;
  // Repeating until invalidated (also from inside its own callback). Main thread only.
  virtual std::shared_ptr<Timer> every(double seconds, std::function<void()> fn) = 0;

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
