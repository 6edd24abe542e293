/*
 * Stands in for a guest's sockets with Unix socket pairs, one end for the host and one for the
 * guest. connect gives the guest's end to a service thread or records it for received to read;
 * guestConnect goes the other way and offers the host's end to a registered listener. The mutex
 * guards only the service and listener tables, and is released before a service, completion or
 * listener runs. The recorded ends and their bytes have no lock and belong to the main loop. The
 * helpers below supply services and measure the process.
 */
#include "support/FakeVsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "basics/TavrinShared.h"
#include "platform/dispatch/RunLoop.h"
#include "support/TestEnv.h"

namespace tavrin::test {

namespace fs = std::filesystem;

void FakeVirtioSocketDevice::serve(uint32_t port, Service service) {
  std::lock_guard<std::mutex> guard(mutex_);
  services_[port] = std::move(service);
}

FakeVirtioSocketDevice::~FakeVirtioSocketDevice() {
  // Only recorded ends are closed here: a service closes its own, and the caller of guestConnect
  // closes the one it was given.
  for (int fd : guestEnds) ::close(fd);
}

void FakeVirtioSocketDevice::connect(uint32_t port, ConnectCompletion completion) {
  connectedPorts.push_back(port);
  Service service;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = services_.find(port);
    // The service is copied, so its thread needs neither the table nor the device afterwards.
    if (it != services_.end()) service = it->second;
  }
  // refuseConnections wins even over a served port. Without it, a port with no service is refused
  // in refuse mode and goes on to be recorded in record mode.
  if (refuseConnections || (!service && unserved_ == Unserved::refuse)) {
    ++refused;
    loop_->post([completion] { completion(Status::error("Connection refused.")); });
    return;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    loop_->post([completion] { completion(Status::error("socketpair failed")); });
    return;
  }
  ++connects;
  if (service) {
    std::thread([service, fd = pair[1]] { service(fd); }).detach();
  } else {
    ::fcntl(pair[1], F_SETFL, O_NONBLOCK);
    guestEnds.push_back(pair[1]);
  }
  auto conn = std::make_shared<VirtioSocketConnection>(pair[0], port, 1024);
  loop_->post([completion, conn] { completion(conn); });
  if (!service && onConnect) onConnect(port, pair[1]);
}

std::string FakeVirtioSocketDevice::received(size_t i, bool* closed) {
  if (closed) *closed = false;
  if (i >= guestEnds.size()) return "";
  // The buffers keep what earlier calls read, so each call returns everything so far: if the host
  // writes "power" and later "off", the calls return "power" and then "poweroff".
  if (receivedBytes_.size() < guestEnds.size()) receivedBytes_.resize(guestEnds.size());
  std::string& out = receivedBytes_[i];
  char buf[4096];
  for (;;) {
    // The end is non-blocking, so with nothing left to read this gives -1 and ends the loop; 0
    // means that the host's side has closed.
    ssize_t n = ::read(guestEnds[i], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0 && closed) *closed = true;
    break;
  }
  return out;
}

std::shared_ptr<VirtioSocketListenerDelegate> FakeVirtioSocketDevice::listener(uint32_t port) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = listeners_.find(port);
  // Null also when a listener was registered but has since been destroyed, as the table holds it
  // weakly.
  return it == listeners_.end() ? nullptr : it->second.lock();
}

void FakeVirtioSocketDevice::setSocketListener(std::weak_ptr<VirtioSocketListenerDelegate> delegate,
                                               uint32_t port) {
  std::lock_guard<std::mutex> guard(mutex_);
  listeners_[port] = std::move(delegate);
}

void FakeVirtioSocketDevice::removeSocketListener(uint32_t port) {
  std::lock_guard<std::mutex> guard(mutex_);
  listeners_.erase(port);
}

int FakeVirtioSocketDevice::guestConnect(uint32_t port) {
  std::weak_ptr<VirtioSocketListenerDelegate> listener;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = listeners_.find(port);
    if (it == listeners_.end()) return -1;
    listener = it->second;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  auto conn = std::make_shared<VirtioSocketConnection>(pair[0], 1024, port);
  // The guest's end is returned before the listener decides. A listener that declines, or is gone
  // by then, has the connection closed, so a returned descriptor does not yet mean acceptance.
  loop_->post([listener, conn] {
    auto delegate = listener.lock();
    if (!delegate || !delegate->shouldAcceptNewConnection(conn)) conn->close();
  });
  return pair[1];
}

FakeVirtioSocketDevice::Service echoService() {
  return [](int fd) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // End of stream and a read error both end the echo, and the guest's end is closed either
      // way.
      if (n <= 0) break;
      if (!writeAll(fd, std::string(buf, static_cast<size_t>(n)))) break;
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  };
}

FakeVirtioSocketDevice::Service replyAfterEOF(std::string reply) {
  return [reply](int fd) {
    // This blocks until the host ends its writing side; a host that keeps it open never gets the
    // reply.
    readAll(fd);
    writeAll(fd, reply);
    ::close(fd);
  };
}

FakeVirtioSocketDevice::Service speakFirstAndClose(std::string bytes) {
  return [bytes](int fd) {
    writeAll(fd, bytes);
    ::close(fd);
  };
}

std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt a read without ending the stream, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string hostLog() {
  fs::create_directories(TavrinShared::logsDir());
  return readFile(TavrinShared::logsDir() / "host.log");
}

void clearHostLog() {
  fs::create_directories(TavrinShared::logsDir());
  // Opening with trunc empties the log, or creates an empty one where there was none.
  std::ofstream(TavrinShared::logsDir() / "host.log", std::ios::trunc);
}

size_t openDescriptorCount() {
  size_t n = 0;
  // The iterator's own descriptor on the folder is counted too: with only 0, 1 and 2 open the
  // result is 4. Compare two counts rather than trust one.
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

size_t threadCount() {
  size_t n = 0;
  // The calling thread is included, so a process with no other threads gives 1. Detached service
  // threads count until they finish.
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace tavrin::test
