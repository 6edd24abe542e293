// Two hosts in one process: each cuts its own bridged connections when its guest goes away,
// never the other's.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/HostDelegate.h"
#include "basics/TavrinLoopback.h"
#include "support/FakeVsock.h"
#include "support/HostProcess.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

using namespace test;

struct Host {
  std::shared_ptr<HostDelegate> delegate;
  std::shared_ptr<FakeVirtioSocketDevice> device;
  LoopbackBridge* bridge = nullptr;
};

class TwoHosts : public HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    for (Host* host : {&first, &second}) {
      host->delegate = std::make_shared<HostDelegate>(ctx);
      host->device = std::make_shared<FakeVirtioSocketDevice>(loop);
      host->device->serve(8923, echoService());
      auto [fd, err] = TavrinLoopback::listen(0);
      sockaddr_in addr{};
      socklen_t len = sizeof addr;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      ::close(fd);
      // As the host makes its bridges: each pipe goes into the host's own table.
      host->delegate->bridges.push_back(std::make_unique<LoopbackBridge>(
          loop, ntohs(addr.sin_port), 8923, [d = host->device] { return d; },
          host->delegate->bridgedConnections));
      host->bridge = host->delegate->bridges.back().get();
      ASSERT_TRUE(host->bridge->start());
    }
  }
  void TearDown() override {
    for (Host* host : {&first, &second}) {
      host->delegate->bridgedConnections->dropAll();
      loop->runUntil([host] { return host->delegate->bridgedConnections->liveCount() == 0; });
      host->delegate.reset();
    }
    HomeFixture::TearDown();
  }
  // A live connection through host's bridge, proven by an echo.
  int liveConnection(Host& host) {
    int fd = connectLoopback(host.bridge->hostPort);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(loop->runUntil([&] { return host.delegate->bridgedConnections->liveCount() == 1; }));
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
  ASSERT_TRUE(first.delegate->vm->cutBridgedConnections);
  first.delegate->vm->cutBridgedConnections();
  EXPECT_EQ(readAll(a), "");
  EXPECT_TRUE(eventually([&] { return first.delegate->bridgedConnections->liveCount() == 0; }));
  EXPECT_EQ(second.delegate->bridgedConnections->liveCount(), 1u);
  EXPECT_EQ(echo(b, "still open"), "still open");
  second.delegate->vm->cutBridgedConnections();
  EXPECT_EQ(readAll(b), "");
  ::close(a);
  ::close(b);
}

}  // namespace
}  // namespace tavrin
