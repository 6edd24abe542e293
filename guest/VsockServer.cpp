#include "VsockServer.h"

#include <linux/vm_sockets.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Guest.h"
#include "Threads.h"
#include "protocol/HybridVsock.h"

namespace tavrin::guest::Vsock {

namespace {
std::mutex gMutex;
std::map<uint32_t, Handler> gHandlers;
std::atomic<bool> gUp{false};
std::atomic<int> gListenFd{-1};
std::filesystem::path gDir;
std::atomic<uint32_t> gNextPort{49152};
bool gReal = false;          // under gMutex
std::vector<int> gVsockFds;  // under gMutex

// A connection on a real vsock port: refused (closed) until services are up.
void serveVsockConnection(int fd, const Handler& handler) {
  if (!gUp) {
    ::close(fd);
    return;
  }
  handler(fd);
}

Status errnoStatus() {
  return Status::error(std::strerror(errno), errno);
}

// Each connection on a thread of its own, joined once it ended. Ends when fd is shut down.
void acceptLoop(int fd, const std::function<void(int)>& each) {
  // Out of descriptors or threads: wait for some to end rather than spin.
  auto wait = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
  for (;;) {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        wait();
        continue;
      }
      return;
    }
    if (!threads().start([each, conn] { each(conn); })) {
      ::close(conn);
      wait();
    }
  }
}

// The accept loop of fd on a thread of its own.
Status startAccepting(int fd, std::function<void(int)> each) {
  return threads().start([fd, each = std::move(each)] { acceptLoop(fd, each); });
}

// The port's handler as registered when a connection comes (a later registration replaces it).
Handler dispatcher(uint32_t port) {
  return [port](int fd) {
    Handler current;
    {
      std::lock_guard<std::mutex> lock(gMutex);
      current = gHandlers[port];
    }
    current(fd);
  };
}

// Lock held.
Status listenVsockLocked(uint32_t port, const Handler& handler) {
  int fd = ::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoStatus();
  sockaddr_vm address{};
  address.svm_family = AF_VSOCK;
  address.svm_cid = VMADDR_CID_ANY;
  address.svm_port = port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    Status failed = errnoStatus();
    ::close(fd);
    return failed;
  }
  if (Status accepting = startAccepting(fd, [handler](int conn) { serveVsockConnection(conn, handler); });
      !accepting) {
    ::close(fd);
    return accepting;
  }
  gVsockFds.push_back(fd);
  return Status::OK();
}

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
  // A line that could not be read or parsed, an unknown port and services still down leave handler
  // empty and end here.
  if (!handler) {
    ::close(fd);
    return;
  }
  timeval none{};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  // The answer goes out before the handler runs, so the handler's own bytes follow it. The first
  // connection is told 49152, the next 49153.
  writeAll(fd, HybridVsock::okLine(gNextPort++));
  handler(fd);
}
}  // namespace

void registerPort(uint32_t port, Handler handler) {
  std::lock_guard<std::mutex> lock(gMutex);
  bool known = gHandlers.count(port) > 0;
  gHandlers[port] = handler;
  // A port registered later that cannot listen stays out of reach, as a port never registered.
  if (gReal && !known) static_cast<void>(listenVsockLocked(port, dispatcher(port)));
}

Status serveVsock() {
  std::lock_guard<std::mutex> lock(gMutex);
  gReal = true;
  for (auto& entry : gHandlers) {
    uint32_t port = entry.first;
    if (Status listening = listenVsockLocked(port, dispatcher(port)); !listening) return listening;
  }
  return Status::OK();
}

void setServicesUp(bool up) {
  gUp = up;
}

Status serve(const std::filesystem::path& dir) {
  gDir = dir;
  auto listening = HybridVsock::listenUnix(HybridVsock::guestSocket(dir));
  if (!listening) return listening.status();
  int fd = listening->release();
  gListenFd = fd;
  return startAccepting(fd, serveConnection);
}

void shutdown() {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    for (int vfd : gVsockFds) ::shutdown(vfd, SHUT_RDWR);
    gVsockFds.clear();
  }
  // The exchange gives the descriptor to one caller, so a repeated call, or one without a serve
  // before it, skips this part. Shutting down the Unix listener makes its blocked accept fail,
  // which ends acceptLoop.
  int fd = gListenFd.exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::unlink(HybridVsock::guestSocket(gDir).c_str());
  }
}

int connectToHost(uint32_t port) {
  bool real;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    real = gReal;
  }
  if (!real) {
    auto connected = HybridVsock::connectUnix(HybridVsock::hostSocket(gDir, port));
    if (connected) return connected->release();
    errno = connected.status().code();
    return -1;
  }
  int fd = ::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_vm address{};
  address.svm_family = AF_VSOCK;
  address.svm_cid = VMADDR_CID_HOST;
  address.svm_port = port;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

std::string readCommand(int fd, size_t max) {
  std::string out;
  char buf[4096];
  while (out.size() < max) {
    // Never asks for more than is left: with max 5000 and 4096 bytes held, the next read takes at
    // most 904.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) {
      // Bytes that came after the line feed in the same read are dropped, so this suits one
      // command per connection.
      out.resize(nl);
      break;
    }
  }
  return out;
}

void writeAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // A socket whose peer left raises no SIGPIPE; a console or file is written plainly.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace tavrin::guest::Vsock
