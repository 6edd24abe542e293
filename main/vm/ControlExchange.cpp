/*
 * Sends one command line over a connected socket and gathers the reply until a read ends or fails
 * or the size limit is reached. The timeout applies to each read, not to the whole exchange, so a
 * guest that keeps sending can take longer.
 */
#include "vm/ControlExchange.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

namespace tavrin::ControlExchange {

std::optional<timeval> receiveTimeout(double seconds) {
  // Infinity and NaN are refused here, before the cast to time_t, which is undefined for them.
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  // A year is as good as forever, and keeps the conversion in range.
  double whole = std::min(std::floor(seconds), 365.0 * 86400.0);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(whole);
  tv.tv_usec = 0;
  return tv;
}

Result<std::string> run(int fd, const std::string& command, double timeout) {
  auto tv = receiveTimeout(timeout);
  if (!tv) return Status::error("not a receive timeout");
  const std::string line = command + "\n";
  ssize_t written;
  do {
    // MSG_NOSIGNAL turns a peer that has closed into an error return instead of a SIGPIPE that
    // would end the process.
    written = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  } while (written < 0 && errno == EINTR);
  const bool complete = written == static_cast<ssize_t>(line.size());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &*tv, sizeof *tv);
  std::string answer;
  if (complete) {
    char buffer[chunk];
    while (answer.size() < maxAnswer) {
      // The last read shrinks to the room left, so the answer stops at exactly maxAnswer.
      size_t want = std::min(chunk, maxAnswer - answer.size());
      ssize_t n = ::read(fd, buffer, want);
      if (n < 0 && errno == EINTR) continue;
      // A close and a timeout both end the reading, and what has arrived by then still counts as
      // the answer.
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  if (!complete) return Status::error("the command was not sent whole");
  if (answer.empty()) return Status::error("no answer came back");
  return answer;
}

}  // namespace tavrin::ControlExchange
