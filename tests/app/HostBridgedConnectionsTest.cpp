// Two hosts in one process: each cuts its own bridged connections when its guest goes away,
// never the other's.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/HostDelegate.h"
#include "app/HostWiring.h"
#include "basics/TavrinLoopback.h"
#include "support/FakeVsock.h"
#include "support/HostProcess.h"
#include "support/Loopback.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

using namespace test;

struct Host {
  std::shared_ptr<BridgedConnections> connections = std::make_shared<BridgedConnections>();
  std::shared_ptr<HostWiring::ControllerLinks> links;
  std::shared_ptr<HostDelegate> delegate;
  std::shared_ptr<FakeVirtioSocketDevice> device;
  std::shared_ptr<LoopbackBridge> bridge;
};

class TwoHosts : public HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    for (Host* host : {&first, &second}) {
      host->device = std::make_shared<FakeVirtioSocketDevice>(loop);
      host->device->serve(8923, echoService());
      const int fd = TavrinLoopback::listen(0).value();
      sockaddr_in addr{};
      socklen_t len = sizeof addr;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      ::close(fd);
      host->bridge = std::make_shared<LoopbackBridge>(
          loop, ntohs(addr.sin_port), 8923, [d = host->device] { return d; }, host->connections);
      HostDelegate::Parts parts;
      parts.bridges = {host->bridge};
      parts.connections = host->connections;
      if (!delegateWiresItsController()) {
        // As the host wires itself: its controller's links and its bridges share one table.
        host->links = std::make_shared<HostWiring::ControllerLinks>(host->connections);
        parts.controller = HostWiring::makeController(ctx, host->links);
      }
      host->delegate = HostDelegate::make(ctx, std::move(parts));
      ASSERT_TRUE(host->bridge->start());
    }
  }
  // Whether each delegate makes its controller itself, as the host's launch does.
  virtual bool delegateWiresItsController() const { return false; }
  void TearDown() override {
    for (Host* host : {&first, &second}) {
      host->connections->dropAll();
      loop->runUntil([host] { return host->connections->liveCount() == 0; });
      host->delegate.reset();
      host->bridge.reset();
    }
    HomeFixture::TearDown();
  }
  // A live connection through host's bridge, proven by an echo.
  int liveConnection(Host& host) {
    int fd = connectLoopback(host.bridge->hostPort);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(loop->runUntil([&] { return host.connections->liveCount() == 1; }));
    EXPECT_EQ(echo(fd, "ping"), "ping");
    return fd;
  }
  static std::string echo(int fd, const std::string& text) {
    if (!writeAll(fd, text)) return "";
    std::string got(text.size(), '\0');
    ssize_t n = ::recv(fd, got.data(), got.size(), MSG_WAITALL);
    return n < 0 ? "" : got.substr(0, static_cast<size_t>(n));
  }
  Host first, second;
};

TEST_F(TwoHosts, CuttingOneHostsConnectionsLeavesTheOthersOpen) {
  int a = liveConnection(first);
  int b = liveConnection(second);
  // What the first host's controller does when its guest stops.
  first.links->cutBridgedConnections();
  EXPECT_EQ(readAll(a), "");
  EXPECT_TRUE(eventually([&] { return first.connections->liveCount() == 0; }));
  EXPECT_EQ(second.connections->liveCount(), 1u);
  EXPECT_EQ(echo(b, "still open"), "still open");
  second.links->cutBridgedConnections();
  EXPECT_EQ(readAll(b), "");
  ::close(a);
  ::close(b);
}

// The delegates make their controllers, as the host does: a boot of one host's guest (each
// start first cuts what is bridged to the guest before it) cuts that host's connections alone.
class TwoHostsAsLaunched : public TwoHosts {
 protected:
  bool delegateWiresItsController() const override { return true; }
};

TEST_F(TwoHostsAsLaunched, AStartOfOneHostsGuestCutsOnlyItsConnections) {
  int a = liveConnection(first);
  int b = liveConnection(second);
  first.delegate->command("start");
  // Bounded first: a connection left open would hold the read below for ever.
  ASSERT_TRUE(eventually([&] { return first.connections->liveCount() == 0; }));
  EXPECT_EQ(readAll(a), "");
  EXPECT_EQ(second.connections->liveCount(), 1u);
  EXPECT_EQ(echo(b, "still open"), "still open");
  ::close(a);
  ::close(b);
}

}  // namespace
}  // namespace tavrin
