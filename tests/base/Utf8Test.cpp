/*
 * Checks the UTF-8 validator against a table of good and malformed sequences, and the decoder as
 * it steps through a string by an index that it advances itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/Utf8.h"

namespace tavrin {
namespace {

TEST(Utf8, AcceptsOnlyStrictSequences) {
  const struct {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ascii", "plain text", true},
      {"two, three and four bytes", "\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"overlong slash in two bytes", "\xC0\xAF", false},
      {"overlong in three bytes", "\xE0\x80\xAF", false},
      {"overlong in four bytes", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"cut at the end", "ok\xE2\x80", false},
      {"lone continuation byte", "\x80", false},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", false},
      {"ascii where a continuation belongs", "\xC3(", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8::valid(c.bytes), c.valid) << c.name;
}

TEST(Utf8, NextDecodesOneCodePointAndStaysPutOnABadOne) {
  // One byte, then three, then an overlong pair: the index goes 0, 1, 4 and must stay at 4 when
  // the pair is refused, so that a caller knows where the bad sequence starts.
  const std::string s = "a\xE2\x80\x94\xC0\xAF";
  size_t i = 0;
  char32_t cp = 0;
  ASSERT_TRUE(Utf8::next(s, i, cp));
  EXPECT_EQ(cp, U'a');
  ASSERT_TRUE(Utf8::next(s, i, cp));
  EXPECT_EQ(cp, U'\u2014');
  EXPECT_EQ(i, 4u);
  EXPECT_FALSE(Utf8::next(s, i, cp));
  EXPECT_EQ(i, 4u);
}

}  // namespace
}  // namespace tavrin
