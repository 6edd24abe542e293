/*
 * Puts 200 simultaneous connections through the loopback bridge to an echo service on a fake vsock
 * device, then checks that the data is intact and no connection, descriptor or thread is left
 * over. The clients share one driver thread and use poll, while the test thread runs the event
 * loop. One test lets the transfers finish; the other drops the connections midway. Both compare
 * against counts taken once the bridge is listening.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "basics/TavrinLoopback.h"
#include "bridge/LoopbackBridge.h"
#include "bridge/Pipe2.h"
#include "support/FakeVsock.h"
#include "support/HostProcess.h"
#include "support/Loopback.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

using namespace test;

constexpr int kConnections = 200;
constexpr size_t kBytes = 1 << 20;

// The byte expected at an offset of a connection: offset 10 on connection 5 gives 315 & 0xFF = 59.
// Connection numbers stay below 256, so at the same offset no two connections share a value, and
// data delivered to the wrong client shows up as corrupt.
char patternAt(size_t i, int conn) {
  return static_cast<char>((i * 31 + static_cast<size_t>(conn)) & 0xFF);
}

// Many clients on one thread: each sends kBytes and reads the echo back.
struct Client {
  int fd = -1;
  size_t sent = 0;
  size_t received = 0;
  bool corrupt = false;
  bool ended = false;  // end of stream or error on the read side
  // Nothing more will be sent, either because all of it went out or because a send failed.
  bool shutDown = false;
};

class BridgeLoad : public HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    device = std::make_shared<FakeVirtioSocketDevice>(loop);
    device->serve(8923, echoService());
    // Borrows a free port from the kernel: listen on port 0, read the number, then close the
    // socket so that the bridge can bind it.
    const int fd = TavrinLoopback::listen(0).value();
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    bridge = std::make_unique<LoopbackBridge>(loop, ntohs(addr.sin_port), 8923, [d = device] { return d; });
    ASSERT_TRUE(bridge->start());
    clearHostLog();
    // A sanitizer starts a helper thread of its own with the process's first thread, which the
    // bridge no longer makes before this point: start one here so the baseline counts it.
    std::thread([] {}).join();
    // Taken with the bridge already listening, so that its own descriptors belong to the baseline
    // and only leftovers of connections show.
    fdsBefore = openDescriptorCount();
    threadsBefore = threadCount();
  }
  void TearDown() override {
    // The bridge goes before the fixture that it runs on is taken down.
    bridge.reset();
    HomeFixture::TearDown();
  }

  // Drives every client until all have ended; onProgress runs on the client thread.
  void drive(std::vector<Client>& clients, const std::function<void(std::vector<Client>&)>& onProgress) {
    std::vector<char> buf(65536);
    std::vector<char> out(65536);
    for (;;) {
      // Built anew each round from the clients still open; index maps a poll entry back to its
      // client.
      std::vector<pollfd> fds;
      std::vector<size_t> index;
      for (size_t i = 0; i < clients.size(); ++i) {
        auto& c = clients[i];
        if (c.ended) continue;
        short events = POLLIN;
        // A client that is done sending must not ask for POLLOUT, or poll could return at once
        // each time and the loop would spin.
        if (!c.shutDown) events |= POLLOUT;
        fds.push_back({c.fd, events, 0});
        index.push_back(i);
      }
      if (fds.empty()) return;
      // A timeout counts as a failure, so a stalled bridge ends the test instead of hanging it.
      if (::poll(fds.data(), fds.size(), 30000) <= 0) {
        ADD_FAILURE() << "clients stalled";
        return;
      }
      for (size_t k = 0; k < fds.size(); ++k) {
        auto& c = clients[index[k]];
        const int conn = static_cast<int>(index[k]);
        if ((fds[k].revents & POLLOUT) && !c.shutDown) {
          size_t n = std::min(out.size(), kBytes - c.sent);
          // Filled from the current offset each time, since a send may take only part of the
          // buffer.
          for (size_t j = 0; j < n; ++j) out[j] = patternAt(c.sent + j, conn);
          ssize_t w = ::send(c.fd, out.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (w > 0) c.sent += static_cast<size_t>(w);
          // EAGAIN only means that the socket is full for now. Other errors stop the sending, but
          // reading goes on until the stream ends.
          if (w < 0 && errno != EAGAIN) c.shutDown = true;
          // Closes only the sending half: the end of data travels through to the echo service
          // while the rest of the echo can still come back.
          if (c.sent == kBytes) {
            ::shutdown(c.fd, SHUT_WR);
            c.shutDown = true;
          }
        }
        // Hang-ups and errors are read as well, because recv is what marks the client as ended.
        if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t r = ::recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
          if (r > 0) {
            for (ssize_t j = 0; j < r; ++j)
              if (buf[j] != patternAt(c.received + j, conn)) c.corrupt = true;
            c.received += static_cast<size_t>(r);
          } else if (r == 0 || errno != EAGAIN) {
            c.ended = true;
          }
        }
      }
      onProgress(clients);
    }
  }

  std::vector<Client> connectAll() {
    std::vector<Client> clients(kConnections);
    for (auto& c : clients) {
      c.fd = connectLoopback(bridge->hostPort);
      EXPECT_GE(c.fd, 0);
    }
    return clients;
  }

  void closeAll(std::vector<Client>& clients) {
    for (auto& c : clients) ::close(c.fd);
  }

  void expectNothingLeft() {
    EXPECT_TRUE(eventually([this] { return bridge->connections()->liveCount() == 0; }, 30));
    EXPECT_TRUE(eventually([&] { return openDescriptorCount() == fdsBefore; }, 30))
        << openDescriptorCount() << " descriptors, " << fdsBefore << " before";
    // Fewer threads than before is fine, as one counted in the baseline may have ended since.
    EXPECT_TRUE(eventually([&] { return threadCount() <= threadsBefore; }, 30))
        << threadCount() << " threads, " << threadsBefore << " before";
  }

  std::shared_ptr<FakeVirtioSocketDevice> device;
  std::unique_ptr<LoopbackBridge> bridge;
  size_t fdsBefore = 0;
  size_t threadsBefore = 0;
};

TEST_F(BridgeLoad, TwoHundredConnectionsMoveAMebibyteEachWay) {
  std::vector<Client> clients;
  std::atomic<bool> done{false};
  std::thread driver([&] {
    clients = connectAll();
    drive(clients, [](std::vector<Client>&) {});
    done = true;
    // An empty task gives a waiting loop a reason to turn once more and see that done is set.
    loop->post([] {});
  });
  ASSERT_TRUE(loop->runUntil([&] { return done.load(); }, 120));
  // After the join the clients belong to this thread alone and can be read without a lock.
  driver.join();
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(clients[i].received, kBytes) << i;
    EXPECT_FALSE(clients[i].corrupt) << i;
  }
  closeAll(clients);
  expectNothingLeft();
  EXPECT_EQ(hostLog(), "");  // nothing per connection
}

TEST_F(BridgeLoad, DropAllMidTransferCutsEveryConnectionAndLeavesNothing) {
  std::vector<Client> clients;
  std::atomic<bool> done{false};
  std::atomic<bool> dropped{false};
  std::thread driver([&] {
    clients = connectAll();
    drive(clients, [&](std::vector<Client>& cs) {
      // The callback runs after each poll round, but the drop is to be posted once.
      if (dropped) return;
      // Every connection is live and part-way: now the guest "stops".
      bool allMoving = std::all_of(cs.begin(), cs.end(), [](const Client& c) { return c.received >= 65536; });
      if (!allMoving) return;
      dropped = true;
      // Posted rather than called, because this callback runs on the driver thread and the drop
      // belongs on the loop's.
      loop->post([connections = bridge->connections()] { connections->dropAll(); });
    });
    done = true;
    loop->post([] {});
  });
  ASSERT_TRUE(loop->runUntil([&] { return done.load(); }, 120));
  driver.join();
  ASSERT_TRUE(dropped.load());
  size_t cutShort = 0;
  for (auto& c : clients) {
    EXPECT_TRUE(c.ended);
    EXPECT_FALSE(c.corrupt);
    if (c.received < kBytes) ++cutShort;
  }
  // Each client must have lost part of its echo; one that got the full mebibyte would mean that
  // the drop missed it or came too late.
  EXPECT_EQ(cutShort, clients.size());
  closeAll(clients);
  expectNothingLeft();
  // One line for the lot, nothing per connection.
  EXPECT_EQ(hostLog().substr(20), " bridge: closed 200 window connection(s) to the stopped TavrinOS\n");
}

}  // namespace
}  // namespace tavrin
