#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>

#include "support/FakeVsock.h"
#include "support/StatusText.h"
#include "vm/ControlExchange.h"

namespace tavrin {
namespace {

using test::readAll;

TEST(ControlExchange, ReceiveTimeoutIsWholeSecondsAndRejectsNonsense) {
  struct Case {
    double seconds;
    std::optional<time_t> expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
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

struct Exchange {
  std::optional<std::string> answer;
  std::string guestReceived;
  timeval receiveTimeout{};
};

// Runs one exchange against a guest function that gets the guest's end and owns it.
Exchange runAgainst(const std::string& command, double timeout,
                    std::function<void(int, std::string&)> guest) {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Exchange result;
  std::thread g([&] { guest(pair[1], result.guestReceived); });
  result.answer = test::valueOf(ControlExchange::run(pair[0], command, timeout));
  socklen_t len = sizeof result.receiveTimeout;
  ::getsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &result.receiveTimeout, &len);
  ::close(pair[0]);
  g.join();
  return result;
}

std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

TEST(ControlExchange, Framing) {
  // Two bytes and a close: exactly those bytes.
  auto two = runAgainst("update-status", 60, [](int fd, std::string& got) {
    got = readLine(fd);
    writeAll(fd, "ok");
    ::close(fd);
  });
  EXPECT_EQ(two.guestReceived, "update-status\n");
  EXPECT_EQ(two.answer, std::optional<std::string>("ok"));
  EXPECT_EQ(two.receiveTimeout.tv_sec, 60);

  // A close without an answer: nothing.
  auto none = runAgainst("poweroff", 60, [](int fd, std::string& got) {
    got = readLine(fd);
    ::close(fd);
  });
  EXPECT_EQ(none.guestReceived, "poweroff\n");
  EXPECT_FALSE(none.answer.has_value());

  // Half a second is no receive timeout at all: the read waits for the guest to close,
  // so an answer sent in several pieces arrives whole.
  auto half = runAgainst("work", 0.5, [](int fd, std::string& got) {
    got = readLine(fd);
    writeAll(fd, "{\"busy\":");
    writeAll(fd, "false}\n");
    ::close(fd);
  });
  EXPECT_EQ(half.answer, std::optional<std::string>("{\"busy\":false}\n"));
  EXPECT_EQ(half.receiveTimeout.tv_sec, 0);
  EXPECT_EQ(half.receiveTimeout.tv_usec, 0);
}

TEST(ControlExchange, AnAnswerStopsAtFourMebibytesWithoutWaitingForTheClose) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::thread guest([fd = pair[1]] {
    readLine(fd);
    std::string mib(1 << 20, 'z');
    for (int i = 0; i < 5; ++i)
      if (!writeAll(fd, mib)) break;
    // Stays open until the host has closed its end: the cap, not a close, ends the read.
    readAll(fd);
    ::close(fd);
  });
  auto answer = ControlExchange::run(pair[0], "update-log", 0);
  ::close(pair[0]);
  guest.join();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->size(), ControlExchange::maxAnswer);
}

TEST(ControlExchange, AShortWriteOrABadTimeoutGivesNothing) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[1]);
  EXPECT_FALSE(ControlExchange::run(pair[0], "update-status", 60).ok());
  ::close(pair[0]);

  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_FALSE(ControlExchange::run(pair[0], "update-status", -1).ok());
  char c;
  // Nothing was sent for a rejected timeout.
  ::shutdown(pair[0], SHUT_WR);
  EXPECT_EQ(::read(pair[1], &c, 1), 0);
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace tavrin
