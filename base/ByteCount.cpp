/*
 * Divides a byte count by 1000 until its rounded value is below 1000 or the units run out.
 */
#include "base/ByteCount.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tavrin::ByteCount {

std::string fileStyle(int64_t bytes) {
  if (bytes == 0) return "Zero KB";
  const char* sign = bytes < 0 ? "-" : "";
  double magnitude = std::fabs(static_cast<double>(bytes));
  if (magnitude < 1000) {
    long long n = std::llabs(static_cast<long long>(bytes));
    return sign + std::to_string(n) + (n == 1 ? " byte" : " bytes");
  }
  static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  int unit = 0;
  double value = magnitude / 1000;
  for (;;) {
    int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    double scale = std::pow(10.0, decimals);
    // Rounding comes before the unit is settled: 1234567 is 1235 KB, too many, so it becomes
    // 1.234567 MB and rounds to 1.2.
    double rounded = std::round(value * scale) / scale;
    if (rounded >= 1000 && unit + 1 < 6) {  // 999.96 MB reads as 1 GB, not 1000 MB
      value /= 1000;
      ++unit;
      continue;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, rounded);
    std::string text = buf;
    // Only a fraction loses its zeros; without this test "500" KB would shrink to "5".
    if (text.find('.') != std::string::npos) {
      while (text.back() == '0') text.pop_back();
      if (text.back() == '.') text.pop_back();
    }
    return sign + text + " " + units[unit];
  }
}

}  // namespace tavrin::ByteCount
