/*
 * Reads the system clock as fractional seconds and formats such a value as UTC.
 */
#include "base/DateText.h"

#include <chrono>
#include <cmath>
#include <ctime>

namespace tavrin {

double wallClockSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string utcText(double seconds, const char* format) {
  // Floor takes -0.5 to -1, the second it lies in; a cast alone would give 0.
  std::time_t t = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace tavrin
