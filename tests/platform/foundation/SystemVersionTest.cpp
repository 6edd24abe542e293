/*
 * Checks how a kernel release string becomes major, minor and patch numbers, and how two versions
 * are ordered.
 */
#include <gtest/gtest.h>

#include "platform/foundation/SystemVersion.h"

namespace tavrin::test {
namespace {

TEST(SystemVersion, ReleaseNumbersOnly) {
  struct Case {
    const char* release;
    bool parses;
    int64_t major, minor, patch;
  };
  const Case cases[] = {
      {"6.1.0-18-amd64", true, 6, 1, 0},
      {"6.18.44-fc-v2633", true, 6, 18, 44},
      {"5.15", true, 5, 15, 0},
      {"4.19.0.1", true, 4, 19, 0},
      {"6.8.0+rpt-rpi-v8", true, 6, 8, 0},
      {"7", true, 7, 0, 0},
      {"", false, 0, 0, 0},
      {"v6.1", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    auto v = SystemVersion::parseRelease(c.release);
    ASSERT_EQ(v.has_value(), c.parses);
    if (!v) continue;
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
  }
}

TEST(SystemVersion, AtLeastComparesPieceByPiece) {
  const SystemVersion::Version running{6, 1, 5};
  EXPECT_TRUE(SystemVersion::isAtLeast(running, {6, 1, 5}));
  // The first differing piece decides: 6 is above 5, so the 99s after it do not count.
  EXPECT_TRUE(SystemVersion::isAtLeast(running, {5, 99, 99}));
  EXPECT_FALSE(SystemVersion::isAtLeast(running, {6, 1, 6}));
  EXPECT_FALSE(SystemVersion::isAtLeast(running, {6, 2, 0}));
  EXPECT_FALSE(SystemVersion::isAtLeast(running, {99, 0, 0}));
  EXPECT_GT(SystemVersion::current().major, 0) << "the running kernel has a version";
}

}  // namespace
}  // namespace tavrin::test
