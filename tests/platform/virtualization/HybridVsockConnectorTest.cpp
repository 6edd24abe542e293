// The host's hybrid vsock handshakes on the loop: answers, silence on the loop's clock, and the
// connector's end with a handshake in flight.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/UniqueFd.h"
#include "platform/dispatch/VirtualRunLoop.h"
#include "platform/virtualization/HybridVsockConnector.h"
#include "protocol/HybridVsock.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

struct Outcome {
  int fd = -1;
  uint32_t assigned = 0;
  std::string error;
};

class HybridVsockConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listening = HybridVsock::listenUnix(HybridVsock::guestSocket(dir.path()));
    ASSERT_TRUE(listening) << listening.message();
    guest = std::move(*listening);
  }
  void TearDown() override {
    if (outcome && outcome->fd >= 0) ::close(outcome->fd);
  }
  void connect(double timeout = 10) {
    connector->connect(dir.path(), 5000, timeout, [this](Result<HybridVsockConnector::Handshake> handshake) {
      EXPECT_FALSE(outcome) << "one outcome per connect";
      outcome = handshake ? Outcome{handshake->fd, handshake->assignedPort, ""}
                          : Outcome{-1, 0, handshake.message()};
    });
    loop->drain();
  }
  // The guest's end of the handshake, with the CONNECT line read.
  UniqueFd acceptAtGuest() {
    UniqueFd conn(::accept4(guest.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(conn);
    if (conn) {
      EXPECT_EQ(HybridVsock::readLine(conn.get()).value(), "CONNECT 5000");
    }
    return conn;
  }

  test::TempDir dir;
  UniqueFd guest;
  std::shared_ptr<VirtualRunLoop> loop = std::make_shared<VirtualRunLoop>();
  std::shared_ptr<HybridVsockConnector> connector = HybridVsockConnector::make(loop);
  std::optional<Outcome> outcome;
};

TEST_F(HybridVsockConnectorTest, TheAnswerHandsOverTheSocketWithWhatTheGuestSaidAfterIt) {
  connect();
  UniqueFd conn = acceptAtGuest();
  ASSERT_TRUE(writeAll(conn.get(), HybridVsock::okLine(77) + "hello"));
  ASSERT_TRUE(loop->runUntil([&] { return outcome.has_value(); }));
  ASSERT_GE(outcome->fd, 0) << outcome->error;
  EXPECT_EQ(outcome->assigned, 77u);
  char buf[16];
  ASSERT_EQ(::read(outcome->fd, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(connector->inFlight(), 0u);
  EXPECT_EQ(loop->pendingTimers(), 0u) << "its deadline went with it";
}

TEST_F(HybridVsockConnectorTest, ASilentGuestIsRefusedWhenTheLoopsClockRunsOut) {
  connect(10);
  UniqueFd conn = acceptAtGuest();
  loop->advance(9.9);
  EXPECT_FALSE(outcome);
  loop->advance(0.2);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->fd, -1);
  EXPECT_EQ(outcome->error, "Connection to guest port 5000 was refused.");
  char c;
  EXPECT_EQ(::read(conn.get(), &c, 1), 0) << "the host's end is closed";
}

// Its owner ending (the machine's vsock device closes, or lets go of it) with a handshake in
// flight: closing refuses it at once; dropping it leaves nothing behind on the loop.
TEST_F(HybridVsockConnectorTest, AConnectorThatEndsWithAConnectInFlightStopsCleanly) {
  for (bool closeFirst : {true, false}) {
    SCOPED_TRACE(closeFirst ? "closed" : "dropped");
    outcome.reset();
    connect();
    UniqueFd conn = acceptAtGuest();
    ASSERT_EQ(connector->inFlight(), 1u);
    if (closeFirst) {
      connector->close();
      ASSERT_TRUE(outcome);
      EXPECT_EQ(outcome->fd, -1);
      EXPECT_EQ(outcome->error, "Connection to guest port 5000 was refused.");
      outcome.reset();
      connect();
      ASSERT_TRUE(outcome) << "a closed connector refuses at once";
      EXPECT_EQ(outcome->fd, -1);
    }
    connector.reset();
    // A late answer (refused by a closed socket when the attempt was already refused).
    (void)writeAll(conn.get(), HybridVsock::okLine(77));
    loop->advance(60);
    EXPECT_EQ(loop->pendingTimers(), 0u);
    char c;
    EXPECT_EQ(::read(conn.get(), &c, 1), 0) << "the host's end is closed";
    if (!closeFirst) {
      EXPECT_FALSE(outcome) << "nobody is called back once the owner is gone";
    }
    connector = HybridVsockConnector::make(loop);
  }
}

}  // namespace
}  // namespace tavrin
