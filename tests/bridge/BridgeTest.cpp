/*
 * Checks a bridge from a loopback TCP port to a guest vsock port, with fake devices standing in
 * for the guest. The fixture holds the device in `current`, which the bridge reads through a
 * callback, so a test can swap or remove the machine while the bridge keeps listening. Exchanges
 * need two threads: a client thread blocks on its socket while the test thread runs the loop that
 * carries the connect steps. Teardown cuts the live connections and keeps the loop running until
 * none is counted.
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

// Counts newlines, so a last line without its newline would not be counted.
size_t logLines() {
  std::string log = hostLog();
  return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
}

uint16_t portOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// The bridges take a fixed port; these tests give them one the kernel picked.
uint16_t freePort() {
  // The listener is closed before the return, so that the bridge can bind the same number.
  const int fd = TavrinLoopback::listen(0).value();
  uint16_t port = portOf(fd);
  ::close(fd);
  return port;
}

class BridgeTest : public HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    // Tests compare whole line counts, so the log has to start empty.
    clearHostLog();
    device = std::make_shared<FakeVirtioSocketDevice>(loop);
  }
  void TearDown() override {
    // The loop has to keep running while the count falls to zero, and this must come before the
    // base teardown.
    connections->dropAll();
    loop->runUntil([this] { return connections->liveCount() == 0; });
    HomeFixture::TearDown();
  }
  std::unique_ptr<LoopbackBridge> makeBridge(uint32_t guestPort) {
    // The callback captures the fixture and not the device, so a later change of `current` reaches
    // a bridge that is already built.
    return std::make_unique<LoopbackBridge>(
        loop, freePort(), guestPort, [this] { return current; }, connections);
  }
  std::shared_ptr<BridgedConnections> connections = std::make_shared<BridgedConnections>();
  // A client exchange on its own thread while the main loop runs the connect steps.
  std::string exchange(uint16_t port, const std::string& request) {
    std::string answer;
    bool done = false;
    // The thread uses this function's locals by reference, which is why it is joined before they
    // go out of scope.
    std::thread client([&] {
      int fd = connectLoopback(port);
      if (fd >= 0) {
        writeAll(fd, request);
        ::shutdown(fd, SHUT_WR);
        answer = readAll(fd);
        ::close(fd);
      }
      // Posted, not set directly, so the flag changes on the loop that `runUntil` is running and
      // that wait notices it.
      loop->post([&] { done = true; });
    });
    EXPECT_TRUE(loop->runUntil([&] { return done; }));
    client.join();
    return answer;
  }

  std::shared_ptr<FakeVirtioSocketDevice> device;
  std::shared_ptr<VirtioSocketDevice> current;
};

TEST_F(BridgeTest, StartsOnceAndLogsOnce) {
  auto bridge = makeBridge(8923);
  EXPECT_FALSE(bridge->isBound());
  EXPECT_EQ(bridge->fd(), -1);
  ASSERT_TRUE(bridge->start());
  int fd = bridge->fd();
  // A second start succeeds without opening another socket: the descriptor stays the same and no
  // second line is logged.
  EXPECT_TRUE(bridge->start());
  EXPECT_EQ(bridge->fd(), fd);
  EXPECT_EQ(bridge->lastErrno(), 0);
  const std::string log = hostLog();
  const std::string line = " bridge 127.0.0.1:" + std::to_string(bridge->hostPort) + " -> guest vsock 8923\n";
  ASSERT_GE(log.size(), line.size());
  EXPECT_EQ(log.substr(log.size() - line.size()), line);
  EXPECT_EQ(logLines(), 1u);
}

TEST_F(BridgeTest, APortInUseFailsWithItsErrorAndCanBeRetried) {
  auto listened = TavrinLoopback::listen(0);
  ASSERT_TRUE(listened) << listened.message();
  const int holder = *listened;
  // The holder is still listening on this port, so the bind must fail. Once it is closed, the same
  // bridge object starts and its stored error goes back to 0.
  LoopbackBridge bridge(loop, portOf(holder), 8930, [this] { return current; });
  EXPECT_FALSE(bridge.start());
  EXPECT_FALSE(bridge.isBound());
  EXPECT_EQ(bridge.lastErrno(), EADDRINUSE);
  EXPECT_NE(hostLog().find("bridge " + std::to_string(bridge.hostPort) +
                           ": bind/listen failed errno=" + std::to_string(EADDRINUSE) + "\n"),
            std::string::npos);
  ::close(holder);
  EXPECT_TRUE(bridge.start());
  EXPECT_EQ(bridge.lastErrno(), 0);
}

TEST_F(BridgeTest, ConnectionsWithoutAGuestServiceAreAcceptedAndClosed) {
  auto bridge = makeBridge(8923);
  ASSERT_TRUE(bridge->start());
  // No machine at all.
  EXPECT_EQ(exchange(bridge->hostPort, "GET / HTTP/1.0\r\n\r\n"), "");
  // A machine whose guest port has no listener.
  current = device;
  EXPECT_EQ(exchange(bridge->hostPort, "GET / HTTP/1.0\r\n\r\n"), "");
  // One refusal, not two: during the first exchange `current` was null, so the device was never
  // asked.
  EXPECT_EQ(device->refused.load(), 1);
  // Nothing is logged for either.
  EXPECT_EQ(logLines(), 1u);
}

TEST_F(BridgeTest, ForwardsToWhicheverMachineRunsWhenTheConnectionArrives) {
  auto bridge = makeBridge(8923);
  ASSERT_TRUE(bridge->start());
  device->serve(8923, replyAfterEOF("first machine"));
  current = device;
  EXPECT_EQ(exchange(bridge->hostPort, "hello"), "first machine");

  // The guest stops; then a new machine boots behind the same bridge.
  current = nullptr;
  EXPECT_EQ(exchange(bridge->hostPort, "hello"), "");
  auto next = std::make_shared<FakeVirtioSocketDevice>(loop);
  next->serve(8923, replyAfterEOF("second machine"));
  current = next;
  EXPECT_EQ(exchange(bridge->hostPort, "hello"), "second machine");
  // The exchange made while `current` was null counts for neither device, which leaves one connect
  // each.
  EXPECT_EQ(device->connects.load(), 1);
  EXPECT_EQ(next->connects.load(), 1);
}

// A loop that counts what is handed to it, and keeps it unrun until the loop ends.
class CountingLoop : public VirtualRunLoop {
 public:
  // Nothing handed over is run here, so the connect step stays pending for as long as the loop
  // lives.
  void post(std::function<void()> fn) override {
    ++posts;
    held.push_back(std::move(fn));
  }
  std::atomic<int> posts{0};
  std::vector<std::function<void()>> held;
};

TEST_F(BridgeTest, AConnectionIsClosedWhenItsLoopEndsBeforeTheConnectStep) {
  auto ending = std::make_shared<CountingLoop>();
  auto bridge = std::make_unique<LoopbackBridge>(ending, freePort(), 8923, [this] { return current; });
  ASSERT_TRUE(bridge->start());
  int fd = connectLoopback(bridge->hostPort);
  ASSERT_GE(fd, 0);
  // Waits for the accepted connection's step to be held; ending the loop sooner would not test a
  // pending step.
  ASSERT_TRUE(ending->runUntil([&] { return ending->posts.load() == 1; }));
  bridge.reset();
  ending.reset();
  pollfd p{fd, POLLIN, 0};
  // The time limit turns a connection left open into a failure, where a plain read would block for
  // good.
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char c;
  // A result of 0 is an orderly end of stream; a reset connection would give -1.
  EXPECT_EQ(::read(fd, &c, 1), 0);
  ::close(fd);
}

}  // namespace
}  // namespace tavrin
