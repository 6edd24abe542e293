// The copy under each bridged direction: every byte arrives in order, by splice where both ends
// take it and by read/write where one refuses, and the copy ends with its source.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/UniqueFd.h"
#include "bridge/StreamCopy.h"
#include "support/TestEnv.h"

namespace tavrin::test {
namespace {

std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

std::string readToEnd(int fd) {
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

TEST(StreamCopy, EveryByteInOrderByTheWayTheEndsAllow) {
  struct Case {
    const char* name;
    bool toFile;  // an appending file refuses splice
    size_t size;
    CopyPath path;
  };
  const std::vector<Case> cases = {
      {"socket to socket", false, 3 * 1048576 + 17, CopyPath::splice},
      {"socket to an appending file", true, 1048576 + 5, CopyPath::readWrite},
      {"nothing at all", false, 0, CopyPath::splice},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int source[2], sink[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, source), 0);
    UniqueFd sourceFar(source[0]), from(source[1]);
    UniqueFd to, sinkFar;
    const auto file = dir.path() / c.name;
    if (c.toFile) {
      to.reset(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    } else {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sink), 0);
      sinkFar.reset(sink[0]);
      to.reset(sink[1]);
    }
    ASSERT_TRUE(to);
    const std::string sent = pattern(c.size);
    std::thread writer([&] {
      writeAll(sourceFar.get(), sent);
      ::shutdown(sourceFar.get(), SHUT_WR);
    });
    std::string got;
    std::thread reader;
    if (!c.toFile) reader = std::thread([&] { got = readToEnd(sinkFar.get()); });
    EXPECT_EQ(copyStream(from.get(), to.get(), 65536), c.path);
    ::shutdown(to.get(), SHUT_WR);
    writer.join();
    if (reader.joinable()) reader.join();
    if (c.toFile) {
      UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      got = readToEnd(in.get());
    }
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "the bytes differ";
  }
}

// A destination whose reader has gone ends the copy and, with SIGPIPE at its default, the
// process lives on.
TEST(StreamCopy, ADestinationWhoseReaderHasGoneEndsTheCopy) {
  int source[2], sink[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, source), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sink), 0);
  UniqueFd sourceFar(source[0]), from(source[1]), sinkFar(sink[0]), to(sink[1]);
  sinkFar.reset();
  auto* previous = ::signal(SIGPIPE, SIG_DFL);
  ASSERT_TRUE(writeAll(sourceFar.get(), "lost"));
  ::shutdown(sourceFar.get(), SHUT_WR);
  EXPECT_EQ(copyStream(from.get(), to.get(), 65536), CopyPath::splice);
  ::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace tavrin::test
