#pragma once
// Byte counts as the user reads them in file sizes: decimal units, "1.2 GB".
// Any thread.
#include <cstdint>
#include <string>

namespace tavrin::ByteCount {

// 0 → "Zero KB", 1 → "1 byte", 999 → "999 bytes", 1500 → "2 KB", 1234567 → "1.2 MB",
// 1073741824 → "1.07 GB": no fraction for bytes and KB, one for MB, two from GB up,
// trailing zeros dropped.
std::string fileStyle(int64_t bytes);

}  // namespace tavrin::ByteCount
