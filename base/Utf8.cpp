/*
 * Decodes strict UTF-8 one sequence at a time; valid repeats next to the end, so both accept the
 * same bytes.
 */
#include "base/Utf8.h"

namespace tavrin::Utf8 {

bool next(std::string_view s, size_t& i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  if (i >= s.size()) return false;
  const unsigned char c = b(i);
  size_t len;
  char32_t min;
  char32_t value;
  if (c < 0x80) {
    cp = c;
    ++i;
    return true;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, value = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, value = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, value = c & 0x07, min = 0x10000;
  } else {
    return false;
  }
  // Checked before the loop, which would otherwise read past the end of a cut sequence.
  if (i + len > s.size()) return false;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return false;
    value = (value << 6) | (b(i + k) & 0x3F);
  }
  // min refuses overlong forms: C0 80 decodes to 0, below 0x80. ED A0 80 gives 0xD800, a
  // surrogate.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  cp = value;
  i += len;
  return true;
}

bool valid(std::string_view s) {
  size_t i = 0;
  char32_t cp;
  while (i < s.size())
    if (!next(s, i, cp)) return false;
  return true;
}

}  // namespace tavrin::Utf8
