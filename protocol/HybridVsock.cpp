/*
 * Opens Unix stream sockets and performs the text handshake that turns one into a connection to a
 * guest port. connectToGuest joins the pieces: it connects, sends the connectLine request, reads
 * one reply line and hands over the descriptor only if parseOK finds a number in it. Descriptors
 * sit in UniqueFd throughout, so an early return closes them.
 */
#include "protocol/HybridVsock.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace tavrin::HybridVsock {

namespace fs = std::filesystem;

fs::path guestSocket(const fs::path& dir) {
  return dir / "vsock.sock";
}
fs::path hostSocket(const fs::path& dir, uint32_t port) {
  return dir / ("vsock.sock_" + std::to_string(port));
}

namespace {
bool fillAddress(const fs::path& path, sockaddr_un& addr) {
  const std::string& s = path.native();
  // Checked before the copy, which would otherwise run past sun_path. A path of exactly 107 bytes
  // still leaves a terminating zero from the memset.
  if (s.size() > maxSocketPath) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

std::optional<uint32_t> parseNumber(std::string_view s) {
  // Ten digits are enough for the largest value, 4294967295; from_chars rejects 4294967296 as out
  // of range.
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits, so "80x" and "80 " are both refused.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The failure errno says, with its text.
Status lastError() {
  // Saved first because strerror may itself change errno.
  const int error = errno;
  return Status::error(std::strerror(error), error);
}

constexpr std::string_view connectPrefix = "CONNECT ";
constexpr std::string_view okPrefix = "OK ";

std::optional<uint32_t> numberAfter(std::string_view prefix, std::string_view line) {
  if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
  return parseNumber(line.substr(prefix.size()));
}
}  // namespace

Result<UniqueFd> connectUnix(const fs::path& path) {
  sockaddr_un addr;
  if (!fillAddress(path, addr)) return lastError();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return lastError();
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    if (errno != EINTR) return lastError();
  return fd;
}

Result<UniqueFd> listenUnix(const fs::path& path, int backlog) {
  sockaddr_un addr;
  if (!fillAddress(path, addr)) return lastError();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return lastError();
  ::unlink(path.c_str());
  // bind fails with EADDRINUSE if the path exists, even when nobody listens there, hence the
  // unlink before it.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), backlog) != 0)
    return lastError();
  return fd;
}

Result<std::string> readLine(int fd, size_t maxLength) {
  std::string line;
  for (;;) {
    char c;
    // Reading ahead would swallow bytes the guest service sends right after its "OK" line, and the
    // later user of the descriptor would never see them.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    if (n == 0) return Status::error("the stream ended before the line did");
    if (c == '\n') return line;
    // The line feed is tested first and does not count: with a limit of 64, 64 bytes and then "\n"
    // pass, while a 65th other byte fails.
    if (line.size() >= maxLength)
      return Status::error("a line longer than " + std::to_string(maxLength) + " bytes", EMSGSIZE);
    line.push_back(c);
  }
}

std::string connectLine(uint32_t port) {
  return std::string(connectPrefix) + std::to_string(port) + "\n";
}
std::string okLine(uint32_t assignedPort) {
  return std::string(okPrefix) + std::to_string(assignedPort) + "\n";
}

std::optional<uint32_t> parseConnect(const std::string& line) {
  return numberAfter(connectPrefix, line);
}
std::optional<uint32_t> parseOK(const std::string& line) {
  return numberAfter(okPrefix, line);
}

Result<GuestConnection> connectToGuest(const fs::path& dir, uint32_t port, double timeoutSeconds) {
  auto connected = connectUnix(guestSocket(dir));
  if (!connected)
    return Status::error(
        "Connection to guest port " + std::to_string(port) + " failed: " + connected.message(),
        connected.status().code());
  // Ownership moves into the result now, so the refusal return below also closes the socket.
  GuestConnection c{std::move(*connected)};
  const int fd = c.fd.get();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeoutSeconds);
  // The fraction becomes microseconds: 2.5 gives tv_sec 2 and tv_usec 500000.
  tv.tv_usec = static_cast<suseconds_t>((timeoutSeconds - static_cast<double>(tv.tv_sec)) * 1e6);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string request = connectLine(port);
  // MSG_NOSIGNAL turns a peer that has already closed into a failed send instead of a SIGPIPE that
  // could end the process.
  bool sent =
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::optional<uint32_t> assigned;
  if (sent)
    if (auto line = readLine(fd)) assigned = parseOK(*line);
  // A failed send, a timeout, an early end and a malformed reply all end here with the same
  // sentence and no errno.
  if (!assigned) return Status::error("Connection to guest port " + std::to_string(port) + " was refused.");
  // A zero timeval removes the receive timeout, which would otherwise make the caller's reads fail
  // whenever the guest stayed quiet that long.
  timeval none{};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  c.assignedPort = *assigned;
  return c;
}

}  // namespace tavrin::HybridVsock
