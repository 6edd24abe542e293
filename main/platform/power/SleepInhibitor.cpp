/*
 * Holds off sleep and idle through a logind inhibitor lock, which lasts as long as its descriptor
 * is open, so destroying the token releases it. beginActivity returns a token even when the bus or
 * logind fails; its descriptor is then empty and inhibits() is false.
 */
#include "platform/power/SleepInhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <utility>

#include "base/UniqueFd.h"

namespace tavrin {

namespace {

class InhibitorLock : public ActivityToken {
 public:
  explicit InhibitorLock(UniqueFd fd) : fd_(std::move(fd)) {}
  bool inhibits() const override { return bool(fd_); }

 private:
  UniqueFd fd_;
};

UniqueFd takeLock(const std::string& who, const std::string& why) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return UniqueFd();
  sd_bus_set_method_call_timeout(bus, 2'000'000);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // Stays null when the call fails, which the unref below accepts. On success it must live until
  // the descriptor has been copied.
  sd_bus_message* reply = nullptr;
  UniqueFd fd;
  if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", "sleep:idle",
                         who.c_str(), why.c_str(), "block") >= 0) {
    int received = -1;
    // The message owns the descriptor it carries; keep a copy of our own.
    if (sd_bus_message_read(reply, "h", &received) >= 0 && received >= 0)
      fd.reset(::fcntl(received, F_DUPFD_CLOEXEC, 3));
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return fd;
}

}  // namespace

std::unique_ptr<ActivityToken> beginActivity(const std::string& who, const std::string& why) {
  return std::make_unique<InhibitorLock>(takeLock(who, why));
}

}  // namespace tavrin
