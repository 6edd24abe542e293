/*
 * Runs real system tools through Process and checks what comes back: run gives the exit status
 * with the tail of standard error, while output gives standard output. A tool that cannot start
 * shows as status 127 from run and as no result from output. A separate table pins down how byte
 * counts are written.
 */
#include <gtest/gtest.h>

#include "platform/ByteCount.h"
#include "platform/Process.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

TEST(Process, RunGivesStatusAndTheTailOfStandardErrorInTheFolder) {
  test::TempDir d;
  auto r = Process::run("/bin/sh", {"-c", "echo out; pwd >&2; exit 3"}, d.path());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.text, d.path().string() + "\n");  // standard output is not captured

  // The tool writes 1000 "a" and then 299 "é". The last 300 characters are one "a" and every "é",
  // 599 bytes in UTF-8, so a cut by bytes would fail here.
  r = Process::run(
      "/bin/sh", {"-c", "head -c 1000 /dev/zero | tr '\\0' a >&2; printf 'é%.0s' $(seq 299) >&2"}, d.path());
  EXPECT_EQ(r.status, 0);
  std::string expected = "a";
  for (int i = 0; i < 299; ++i) expected += "é";
  EXPECT_EQ(r.text, expected);  // 300 characters, not bytes

  // Bytes that are not UTF-8 leave the text empty, but the status still arrives.
  r = Process::run("/bin/sh", {"-c", "printf '\\377\\376' >&2; exit 1"}, d.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.text, "");

  r = Process::run("/bin/sh", {"-c", "kill -9 $$"}, d.path());
  EXPECT_NE(r.status, 0);
}

TEST(Process, ArgumentsReachTheToolUntouched) {
  test::TempDir d;
  auto r = Process::output("/bin/printf", {"%s|", "a b", "$(x)", "'; rm -rf ~", ""});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->text, "a b|$(x)|'; rm -rf ~||");
}

TEST(Process, AToolThatCannotStartGives127) {
  test::TempDir d;
  auto r = Process::run("/nonexistent/tool", {}, d.path());
  EXPECT_EQ(r.status, 127);
  EXPECT_FALSE(r.text.empty());
  r = Process::run("/bin/true", {}, d / "missing-folder");
  EXPECT_EQ(r.status, 127);
  EXPECT_FALSE(Process::output("/nonexistent/tool", {}));
}

TEST(ByteCount, FileStyle) {
  // Units are powers of 1000, and rounding can carry into the next one: 999'999 would be 1000 KB
  // and becomes 1 MB.
  struct Case {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "Zero KB"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {1500, "2 KB"},
      {999'499, "999 KB"},
      {999'999, "1 MB"},
      {1'234'567, "1.2 MB"},
      {1'200'000'000, "1.2 GB"},
      {1'073'741'824, "1.07 GB"},
      {5'000'000'000, "5 GB"},
      {2'345'678'901'234, "2.35 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByteCount::fileStyle(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace tavrin
