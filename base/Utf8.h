#pragma once
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequence.
// Any thread.
#include <cstddef>
#include <string_view>

namespace tavrin::Utf8 {

bool valid(std::string_view s);
// Decodes the code point at i and moves i past it; false (i unchanged) when the bytes
// there are not one strict UTF-8 sequence.
bool next(std::string_view s, size_t& i, char32_t& cp);

}  // namespace tavrin::Utf8
