/*
 * Checks that a descriptor has one owner through moves, release and reset, and that writeAll and
 * readAll carry whole streams and report failures through errno. Descriptors are probed by number
 * with fcntl, so a test sees whether the kernel closed one whatever the object says.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/UniqueFd.h"

namespace tavrin {
namespace {

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, OwnsExactlyOneDescriptor) {
  UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int first = a.get();
  ASSERT_TRUE(isOpen(first));

  UniqueFd b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), first);
  EXPECT_TRUE(isOpen(first));

  UniqueFd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int second = c.get();
  c = std::move(b);  // the one c held goes
  EXPECT_FALSE(isOpen(second));
  EXPECT_TRUE(isOpen(first));

  int mine = c.release();
  EXPECT_FALSE(c);
  EXPECT_TRUE(isOpen(mine));
  c.reset(mine);
  errno = ENOENT;
  c.reset();
  EXPECT_EQ(errno, ENOENT);  // closing keeps the error a caller is about to report
  EXPECT_FALSE(isOpen(mine));
}

TEST(UniqueFd, WriteAllAndReadAllCarryEveryByte) {
  UniqueFd r, w;
  ASSERT_TRUE(openPipe(r, w));
  EXPECT_NE(::fcntl(r.get(), F_GETFD) & FD_CLOEXEC, 0);
  // Over 3 MiB is more than a pipe holds by default, so writeAll has to wait for the reader, hence
  // the second thread.
  std::string big(3 * 1024 * 1024 + 7, 'x');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
  std::thread writer([&] {
    EXPECT_TRUE(writeAll(w.get(), big));
    // Closing the write end is what gives readAll its end of stream.
    w.reset();
  });
  // The text already there must stay, as readAll appends.
  std::string got = "head:";
  EXPECT_TRUE(readAll(r.get(), got));
  writer.join();
  EXPECT_EQ(got, "head:" + big);
}

TEST(UniqueFd, WritingToAGonePeerFailsWithoutSignal) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd mine(sv[0]);
  UniqueFd(sv[1]).reset();
  errno = 0;
  EXPECT_FALSE(writeAll(mine.get(), "anyone there?"));  // a SIGPIPE would end the test here
  EXPECT_EQ(errno, EPIPE);
  EXPECT_FALSE(readAll(-1, *std::make_unique<std::string>()));
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace tavrin
