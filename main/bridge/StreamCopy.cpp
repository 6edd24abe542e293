#include "bridge/StreamCopy.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string_view>
#include <vector>

#include "base/UniqueFd.h"

namespace tavrin {

namespace {

bool refused(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Writes what the pipe holds to `to` by write(2), for a destination that refuses splice.
bool drainPipe(int pipeRead, int to, size_t bytes) {
  std::vector<char> buffer(bytes);
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::read(pipeRead, buffer.data() + got, bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return writeAll(to, std::string_view(buffer.data(), got));
}

void readWrite(int from, int to, size_t chunk) {
  std::vector<char> buffer(chunk);
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (!writeAll(to, std::string_view(buffer.data(), static_cast<size_t>(n)))) return;
  }
}

}  // namespace

namespace {

// splice(2) into a socket whose peer has gone raises SIGPIPE and takes no MSG_NOSIGNAL: the
// signal is held back for the copy and a pending one it caused is taken away after.
class QuietPipeSignal {
 public:
  QuietPipeSignal() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~QuietPipeSignal() {
    sigset_t pending;
    sigpending(&pending);
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  QuietPipeSignal(const QuietPipeSignal&) = delete;
  QuietPipeSignal& operator=(const QuietPipeSignal&) = delete;

 private:
  sigset_t pipe_, old_;
  bool wasPending_ = false;
};

}  // namespace

CopyPath copyStream(int from, int to, size_t chunk) {
  const QuietPipeSignal quiet;
  // The pipe is made when the first bytes (or the end) arrive: a connection that stays idle,
  // as most of a burst does, holds its two sockets and nothing more.
  for (pollfd p{from, POLLIN, 0}; ::poll(&p, 1, -1) < 0 && errno == EINTR;) {
  }
  UniqueFd pipeRead, pipeWrite;
  if (!openPipe(pipeRead, pipeWrite)) {
    readWrite(from, to, chunk);
    return CopyPath::readWrite;
  }
  // A pipe holds 64 KiB unless asked for more; a refusal keeps that size.
  ::fcntl(pipeWrite.get(), F_SETPIPE_SZ, static_cast<int>(chunk));
  bool spliceOut = true;
  bool moved = false;
  for (;;) {
    // The pipe is empty here, so only `from` can make this wait.
    ssize_t n = ::splice(from, nullptr, pipeWrite.get(), nullptr, chunk, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !moved && refused(errno)) {
      readWrite(from, to, chunk);
      return CopyPath::readWrite;
    }
    if (n <= 0) break;
    moved = true;
    size_t left = static_cast<size_t>(n);
    while (left > 0 && spliceOut) {
      ssize_t m = ::splice(pipeRead.get(), nullptr, to, nullptr, left, SPLICE_F_MOVE);
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && refused(errno)) {
        spliceOut = false;
        break;
      }
      if (m <= 0) return CopyPath::splice;
      left -= static_cast<size_t>(m);
    }
    if (left > 0 && !drainPipe(pipeRead.get(), to, left)) break;
  }
  return spliceOut ? CopyPath::splice : CopyPath::readWrite;
}

}  // namespace tavrin
