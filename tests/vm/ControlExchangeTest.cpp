/*
 * Checks an exchange that sends one command line to a guest and gathers the answer until the guest
 * closes, stays silent too long or has sent the most that is kept. The fixture plays the guest on
 * one end of a Unix socket pair, while the exchange works on the other end from a virtual run
 * loop. The outcome arrives through a callback that fills `answer`, so each test drives the loop
 * or its clock and then looks there.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>

#include "base/UniqueFd.h"
#include "platform/dispatch/VirtualRunLoop.h"
#include "support/FakeVsock.h"
#include "support/StatusText.h"
#include "vm/ControlExchange.h"

namespace tavrin {
namespace {

TEST(ControlExchange, ReceiveTimeoutIsWholeSecondsAndRejectsNonsense) {
  struct Case {
    double seconds;
    std::optional<time_t> expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The fraction is dropped, not rounded: 1.999 gives 1 and 0.5 gives 0. Negative, NaN and
  // infinite input gives no value, while a finite but huge one such as 1e300 is held to 365 *
  // 86400 = 31,536,000 seconds.
  const Case cases[] = {{60, 60}, {0.5, 0},           {0, 0},    {1.999, 1},
                        {-1, {}}, {std::nan(""), {}}, {inf, {}}, {1e300, 365 * 86400}};
  for (const auto& c : cases) {
    auto tv = ControlExchange::receiveTimeout(c.seconds);
    ASSERT_EQ(tv.has_value(), c.expected.has_value()) << c.seconds;
    if (tv) {
      EXPECT_EQ(tv->tv_sec, *c.expected) << c.seconds;
      EXPECT_EQ(tv->tv_usec, 0) << c.seconds;
    }
  }
}

// A guest on the other end of a socket pair, and the loop the exchange runs on.
class ControlExchangeRun : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0); }
  void TearDown() override {
    // guestCloses leaves -1 behind, so its descriptor is not closed a second time here, when the
    // number may already belong to something else.
    for (int fd : pair)
      if (fd >= 0) ::close(fd);
  }
  void start(const std::string& command, double timeout) {
    ControlExchange::start(*loop, pair[0], nullptr, command, timeout,
                           [this](Result<std::string> a) { answer = test::valueOf(a); });
  }
  // Runs the loop until the exchange has ended.
  bool ended() {
    return loop->runUntil([&] { return answer.has_value(); });
  }
  int guest() const { return pair[1]; }
  void guestCloses() {
    ::close(pair[1]);
    pair[1] = -1;
  }
  std::shared_ptr<VirtualRunLoop> loop = std::make_shared<VirtualRunLoop>();
  int pair[2] = {-1, -1};
  // The outer optional says whether the exchange has ended, the inner one whether it gave an
  // answer: `!answer` is still running, `!*answer` ended with nothing.
  std::optional<std::optional<std::string>> answer;
};

std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

TEST_F(ControlExchangeRun, TwoBytesAndACloseGiveExactlyThoseBytes) {
  start("update-status", 60);
  EXPECT_EQ(readLine(guest()), "update-status\n");
  writeAll(guest(), "ok");
  guestCloses();
  ASSERT_TRUE(ended());
  EXPECT_EQ(*answer, std::optional<std::string>("ok"));
}

TEST_F(ControlExchangeRun, ACloseWithoutAnAnswerGivesNothing) {
  start("poweroff", 60);
  EXPECT_EQ(readLine(guest()), "poweroff\n");
  guestCloses();
  ASSERT_TRUE(ended());
  EXPECT_FALSE(*answer);
}

// The receive timeout is silence on the loop's clock, counted from the last bytes; the exchange
// holds no thread meanwhile.
TEST_F(ControlExchangeRun, SilenceForTheTimeoutEndsTheAnswerWithWhatCame) {
  start("update-status", 60);
  readLine(guest());
  writeAll(guest(), "{\"busy\":");
  loop->drain();
  // One second short of the limit; the bytes written next start the count again.
  loop->advance(59);
  writeAll(guest(), "false}");
  loop->drain();
  // 59 + 59.5 = 118.5 seconds since the start, but only 59.5 since the last bytes. One second more
  // makes 60.5 and ends the answer.
  loop->advance(59.5);
  EXPECT_FALSE(answer) << "silence counts from the last bytes";
  loop->advance(1);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::optional<std::string>("{\"busy\":false}"));
}

// Half a second is no receive timeout at all: the answer ends only when the guest closes.
TEST_F(ControlExchangeRun, UnderASecondWaitsForTheClose) {
  start("work", 0.5);
  readLine(guest());
  writeAll(guest(), "{\"busy\":");
  loop->drain();
  loop->advance(3600);
  EXPECT_FALSE(answer);
  writeAll(guest(), "false}\n");
  guestCloses();
  ASSERT_TRUE(ended());
  EXPECT_EQ(*answer, std::optional<std::string>("{\"busy\":false}\n"));
}

TEST_F(ControlExchangeRun, AnAnswerStopsAtFourMebibytesWithoutWaitingForTheClose) {
  start("update-log", 0);
  // The guest writes from its own thread because five mebibytes do not fit the socket's buffer: on
  // this thread the write would block before the loop could read.
  std::thread g([fd = guest()] {
    readLine(fd);
    std::string mib(1 << 20, 'z');
    for (int i = 0; i < 5; ++i)
      if (!writeAll(fd, mib)) break;
  });
  ASSERT_TRUE(ended());
  ::shutdown(pair[0], SHUT_RDWR);  // lets the guest's last write end
  g.join();
  ASSERT_TRUE(*answer);
  EXPECT_EQ((*answer)->size(), ControlExchange::maxAnswer);
}

TEST_F(ControlExchangeRun, AShortWriteOrABadTimeoutGivesNothing) {
  // -1 gives no timeout value, so the callback has run before start returns, without a turn of the
  // loop.
  start("update-status", -1);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  char c;
  // Nothing was sent for a rejected timeout.
  ::shutdown(pair[0], SHUT_WR);
  // Zero is the end of the stream, so no byte of the command came before it.
  EXPECT_EQ(::read(guest(), &c, 1), 0);

  answer.reset();
  guestCloses();
  start("update-status", 60);
  ASSERT_TRUE(answer) << "a command that cannot be sent ends at once";
  EXPECT_FALSE(*answer);
}

}  // namespace
}  // namespace tavrin
