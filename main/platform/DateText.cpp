#include "platform/DateText.h"

#include <cmath>
#include <ctime>

namespace tavrin {

std::string utcText(double seconds, const char* format) {
  // Rounding down keeps dates before 1970 right: -0.5 becomes -1, where a cast alone gives 0.
  std::time_t t = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace tavrin
