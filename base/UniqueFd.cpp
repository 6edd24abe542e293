/*
 * Closes owned descriptors and moves whole buffers through raw ones, leaving the cause of a
 * failure in errno for the caller.
 */
#include "base/UniqueFd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin {

void UniqueFd::reset(int fd) noexcept {
  // Taking the descriptor already held must not close it, or the owner would keep a closed number.
  if (fd_ >= 0 && fd_ != fd) {
    int saved = errno;
    // Not retried on EINTR: Linux has released the descriptor either way.
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

bool openPipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

bool writeAll(int fd, std::string_view data) {
  bool socket = true;
  while (!data.empty()) {
    ssize_t n =
        socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) : ::write(fd, data.data(), data.size());
    // send works on sockets alone; ENOTSOCK comes before any byte has gone, so write starts from
    // the same data.
    if (n < 0 && errno == ENOTSOCK && socket) {
      socket = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Zero sets no errno and could repeat forever.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool readAll(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

}  // namespace tavrin
