#pragma once
// The host's command socket played by a test: it listens where a client looks for the host,
// takes the client's "watch" and lines, and sends what the test writes, in the test's own
// time. The Qt event loop is served while it waits, as the client under test needs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTest>
#include <filesystem>
#include <string>

#include "protocol/CommandChannel.h"
#include "protocol/HybridVsock.h"

namespace tavrin::tray::test {

// A descriptor closed when dropped or replaced. Not base's UniqueFd: in the unity build that
// brings base's Uuid, and OpenSSL with it, which the tray's tests do not link.
class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class PlayedHost {
 public:
  explicit PlayedHost(std::filesystem::path path) : path_(std::move(path)) {
    auto listening = HybridVsock::listenUnix(path_);
    EXPECT_TRUE(listening) << path_ << ": " << listening.message();
    if (listening) listen_.reset(listening->release());
    ::fcntl(listen_.get(), F_SETFL, O_NONBLOCK);
  }
  // Waits (serving the client's events) for the client to connect and say "watch".
  bool accept() {
    bool ok = QTest::qWaitFor(
        [&] {
          if (!peer_) peer_.reset(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
          return peer_.get() >= 0;
        },
        5000);
    return ok && nextLine() == "watch";
  }
  // Written while the client reads: a line larger than the socket's buffer needs both.
  void send(const std::string& data) {
    size_t done = 0;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          ssize_t n =
              ::send(peer_.get(), data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n > 0) done += static_cast<size_t>(n);
          return done == data.size();
        },
        10000));
  }
  void sendLine(const CommandChannel::HostMessage& m) { send(CommandChannel::encode(m) + "\n"); }
  // The client's next line, served while waiting; empty after 5 s.
  std::string nextLine() {
    std::string line;
    (void)QTest::qWaitFor(
        [&] {
          char c;
          while (::recv(peer_.get(), &c, 1, MSG_DONTWAIT) == 1) {
            if (c == '\n') return true;
            line += c;
          }
          return false;
        },
        5000);
    return line;
  }
  void hangUp() { peer_.reset(); }

 private:
  std::filesystem::path path_;
  Fd listen_, peer_;
};

}  // namespace tavrin::tray::test
