/*
 * Works out how long the machine has gone without input. secondsSinceLastInput asks logind first
 * and turns to the access times of the device files only when logind gives no answer. Both are
 * measured against now, which must be wall clock seconds since the epoch.
 */
#include "platform/power/InputIdle.h"

#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <system_error>

namespace tavrin::InputIdle {

namespace fs = std::filesystem;

namespace {

// Seconds since the seat went idle, 0 while it is in use; absent without logind.
std::optional<double> logindIdle(double now) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return std::nullopt;
  // In microseconds: a logind that hangs holds up each call for two seconds at most.
  sd_bus_set_method_call_timeout(bus, 2'000'000);
  std::optional<double> result;
  int hint = 0;
  uint64_t since = 0;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  if (sd_bus_get_property_trivial(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "IdleHint", &error, 'b', &hint) >= 0) {
    sd_bus_error_free(&error);
    if (sd_bus_get_property_trivial(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                    "org.freedesktop.login1.Manager", "IdleSinceHint", &error, 't',
                                    &since) >= 0) {
      // IdleSinceHint is in microseconds: with now 1000 and since 940000000 the result is 60. The
      // floor of 0 covers a clock set back.
      result = hint ? std::max(0.0, now - static_cast<double>(since) / 1e6) : 0.0;
    }
  }
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return result;
}

}  // namespace

std::optional<double> secondsSinceDeviceUse(double now, const std::vector<fs::path>& folders) {
  std::optional<double> newest;
  for (const auto& folder : folders) {
    std::error_code ec;
    // A folder that is missing or fails midway ends only its own loop; times already found still
    // count.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      if (::stat(it->path().c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
      double at = static_cast<double>(st.st_atim.tv_sec) + st.st_atim.tv_nsec / 1e9;
      if (!newest || at > *newest) newest = at;
    }
  }
  if (!newest) return std::nullopt;
  return std::max(0.0, now - *newest);
}

std::optional<double> secondsSinceLastInput(double now) {
  if (auto idle = logindIdle(now)) return idle;
  return secondsSinceDeviceUse(now, {"/dev/input", "/dev/pts"});
}

}  // namespace tavrin::InputIdle
