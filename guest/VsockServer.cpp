#include "VsockServer.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "Guest.h"
#include "protocol/HybridVsock.h"

namespace tavrin::guest::Vsock {

namespace {
std::mutex gMutex;
std::map<uint32_t, Handler> gHandlers;
std::atomic<bool> gUp{false};
std::atomic<int> gListenFd{-1};
std::filesystem::path gDir;
std::atomic<uint32_t> gNextPort{49152};

void serveConnection(int fd) {
  // A client that never sends its CONNECT line must not hold a thread for ever.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto line = HybridVsock::readLine(fd);
  auto port = line ? HybridVsock::parseConnect(*line) : std::nullopt;
  Handler handler;
  if (port && gUp) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (auto it = gHandlers.find(*port); it != gHandlers.end()) handler = it->second;
  }
  if (!handler) {
    ::close(fd);
    return;
  }
  timeval none{};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  writeAll(fd, HybridVsock::okLine(gNextPort++));
  handler(fd);
}
}  // namespace

void registerPort(uint32_t port, Handler handler) {
  std::lock_guard<std::mutex> lock(gMutex);
  gHandlers[port] = std::move(handler);
}

void setServicesUp(bool up) {
  gUp = up;
}

bool serve(const std::filesystem::path& dir) {
  gDir = dir;
  int fd = HybridVsock::listenUnix(HybridVsock::guestSocket(dir));
  if (fd < 0) return false;
  gListenFd = fd;
  std::thread([fd] {
    for (;;) {
      int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
        return;
      }
      std::thread(serveConnection, conn).detach();
    }
  }).detach();
  return true;
}

void shutdown() {
  int fd = gListenFd.exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::unlink(HybridVsock::guestSocket(gDir).c_str());
  }
}

int connectToHost(uint32_t port) {
  return HybridVsock::connectUnix(HybridVsock::hostSocket(gDir, port));
}

std::string readCommand(int fd, size_t max) {
  std::string out;
  char buf[4096];
  while (out.size() < max) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) {
      out.resize(nl);
      break;
    }
  }
  return out;
}

void writeAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace tavrin::guest::Vsock
