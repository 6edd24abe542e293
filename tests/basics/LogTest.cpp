/*
 * Tests the host log: the form of a line, its copy on standard error, its clock, writes from
 * several threads, and the escaping of control characters. The fixture points the app's DataHome
 * default at a folder in the test's home, and the log file is then looked for in its logs folder.
 * Tests that want the file create that folder first, since logging does not.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <set>
#include <sstream>
#include <thread>

#include "base/DateText.h"
#include "basics/Log.h"
#include "basics/TavrinShared.h"
#include "platform/foundation/UserDefaults.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// "YYYY-MM-DDTHH:MM:SSZ " followed by the message.
bool stamped(const std::string& line, const std::string& message) {
  // Each d stands for a digit and the rest must match as written. The stamp and its space take 21
  // characters.
  static const std::string shape = "dddd-dd-ddTdd:dd:ddZ ";
  // Checked first, so that the loop can index the line without running past its end.
  if (line.size() != shape.size() + message.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    if (!ok) return false;
  }
  return line.compare(shape.size(), std::string::npos, message) == 0;
}

class LogTest : public test::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    dataHome = home->path() / "dh";
    EXPECT_TRUE(UserDefaults::set(TavrinShared::appBundleID, "DataHome", dataHome.string()).ok());
  }
  fs::path dataHome;
};

TEST_F(LogTest, CreatesAppendsAndKeepsUTF8) {
  fs::create_directories(dataHome / "logs");
  testing::internal::CaptureStderr();
  log("hello");
  log("TavrinOS update: waiting… — done");
  std::string err = testing::internal::GetCapturedStderr();
  std::string file = test::readFile(dataHome / "logs/host.log");
  EXPECT_EQ(file, err);
  std::istringstream in(file);
  std::string first, second, rest;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_TRUE(stamped(first, "hello")) << file;
  EXPECT_TRUE(stamped(second, "TavrinOS update: waiting… — done")) << file;
  EXPECT_FALSE(std::getline(in, rest));
  // getline also accepts a last line without a newline, so the ending needs its own check.
  EXPECT_EQ(file.back(), '\n');
}

TEST_F(LogTest, MissingLogsFolderStillReachesStandardError) {
  testing::internal::CaptureStderr();
  log("no folder");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" no folder\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dataHome / "logs"));
}

TEST_F(LogTest, TimestampIsTheWallClockInUTC) {
  fs::create_directories(dataHome / "logs");
  EXPECT_EQ(iso8601(1772399265), "2026-03-01T21:07:45Z");
  loop->setNow(1772399265);  // a test's virtual clock does not move the log's
  // The clock may pass into a new second while log runs. Each whole second from before to after is
  // therefore accepted.
  double before = std::floor(wallClockSeconds());
  testing::internal::CaptureStderr();
  log("x");
  std::string line = testing::internal::GetCapturedStderr();
  double after = std::floor(wallClockSeconds());
  std::set<std::string> expected;
  for (double t = before; t <= after; ++t) expected.insert(iso8601(t) + " x\n");
  EXPECT_TRUE(expected.count(line)) << line;
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
  fs::create_directories(dataHome / "logs");
  std::vector<std::thread> threads;
  const std::string payload(3000, 'p');
  // Keeps 400 lines of about 3 KB out of the test's own output; the file is what gets checked.
  testing::internal::CaptureStderr();
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) log("t" + std::to_string(t) + " " + payload);
    });
  for (auto& t : threads) t.join();
  testing::internal::GetCapturedStderr();
  std::istringstream in(test::readFile(dataHome / "logs/host.log"));
  std::string l;
  int n = 0;
  while (std::getline(in, l)) {
    ++n;
    // 21 characters of stamp and at least the start of a prefix, so the substr and the index below
    // stay in range.
    ASSERT_GE(l.size(), 23u);
    // The three characters after the stamp are the thread's prefix, such as "t5 ". A line mixed
    // from two writes would fail on its length or its payload.
    ASSERT_TRUE(stamped(l, l.substr(21, 3) + payload)) << l.substr(0, 80);
    ASSERT_EQ(l[21], 't');
  }
  // 8 threads with 50 lines each.
  EXPECT_EQ(n, 400);
}

TEST(EscapeControls, OutsideTextsCannotBreakALine) {
  struct Case {
    // The input with a NUL gives its length, 5, or the string would end before that byte.
    // Printable non-ASCII text passes unchanged, as does a sequence cut short, while U+0085,
    // U+2028 and U+2029 are escaped because some readers break lines there.
    std::string in, out;
  } cases[] = {
      {"1.2.0", "1.2.0"},
      {"x\n2026-03-01T21:07:45Z Tavrin Host launched", "x\\n2026-03-01T21:07:45Z Tavrin Host launched"},
      {"a\r\tb", "a\\r\\tb"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[2Jbell\x07\x7f", "\\x1b[2Jbell\\x07\\x7f"},
      {"next\xc2\x85line", "next\\u0085line"},
      {"sep\xe2\x80\xa8par\xe2\x80\xa9", "sep\\u2028par\\u2029"},
      {"waiting… — done é", "waiting… — done é"},
      {"cut \xe2\x80", "cut \xe2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tavrin
