// The loopback claim on the real ports 48023 and 48030.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/HostLoopback.h"
#include "basics/TavrinLoopback.h"
#include "basics/TavrinShared.h"
#include "support/FakeVsock.h"
#include "support/TestEnv.h"
#include "vm/VMController.h"

namespace tavrin::test {
namespace {

// The order of bridges matters: index 0 is the uxPort bridge and index 1 the setupPort bridge, and
// the tests address them by index.
class LoopbackClaim : public HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    clearHostLog();
    vm = std::make_shared<VMController>(ctx);
    // The device provider returns null because these tests only claim host ports and make no
    // connection towards a guest.
    auto none = [] { return std::shared_ptr<VirtioSocketDevice>(); };
    bridges.push_back(
        std::make_shared<LoopbackBridge>(loop, TavrinShared::uxPort, TavrinShared::guestUXPort, none));
    bridges.push_back(
        std::make_shared<LoopbackBridge>(loop, TavrinShared::setupPort, TavrinShared::guestSetupPort, none));
    loopback = std::make_unique<HostLoopback>(bridges, vm);
  }
  // Teardown runs against construction order: loopback was built from the bridges and vm, and the
  // bridges use the fixture's loop, so HomeFixture is taken down last.
  void TearDown() override {
    loopback.reset();
    bridges.clear();
    vm.reset();
    HomeFixture::TearDown();
  }
  std::string loopbackRecord() {
    auto j = nlohmann::json::parse(readFile(TavrinShared::statusFile()), nullptr, false);
    return j.value("loopback", std::string());
  }
  // Counting, rather than searching once, lets a test prove that a line was logged exactly once
  // over several claims.
  size_t count(const std::string& text) {
    std::string log = hostLog();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  std::shared_ptr<VMController> vm;
  HostLoopback::Bridges bridges;
  std::unique_ptr<HostLoopback> loopback;
};

TEST_F(LoopbackClaim, APortHeldElsewhereIsReportedAndClaimedAgainOnceFree) {
  // The test plays the other program by holding 48030 itself, so that port must be free when it
  // starts.
  auto listened = TavrinLoopback::listen(TavrinShared::setupPort);
  ASSERT_TRUE(listened) << "48030 is in use on this machine";
  const int holder = *listened;

  Status reason = loopback->claim();
  ASSERT_FALSE(reason.ok());
  EXPECT_EQ(reason.message(), TavrinLoopback::takenText);
  // A failed claim is not rolled back: the bridge that could bind keeps its port, and held() stays
  // false until both are bound.
  EXPECT_TRUE(bridges[0]->isBound());
  EXPECT_FALSE(bridges[1]->isBound());
  EXPECT_FALSE(loopback->held());
  EXPECT_EQ(loopbackRecord(), "taken");
  EXPECT_EQ(count("Tavrin port 48030 is held by another program (another macOS user's Tavrin?): not starting "
                  "TavrinOS\n"),
            1u);
  EXPECT_EQ(count("bridge 48030: bind/listen failed errno=" + std::to_string(EADDRINUSE) + "\n"), 1u);

  ::close(holder);
  // An unchanged descriptor after the second claim shows that the working listener was neither
  // closed nor reopened.
  const int uxSocket = bridges[0]->fd();
  EXPECT_TRUE(loopback->claim().ok());
  EXPECT_EQ(bridges[0]->fd(), uxSocket);  // only the missing bridge was started
  EXPECT_TRUE(loopback->held());
  EXPECT_EQ(loopbackRecord(), "bound");
  // The log was cleared in SetUp, so these counts span both claims; a restart of the first bridge
  // would give 2.
  EXPECT_EQ(count("bridge 127.0.0.1:48023 -> guest vsock 8923\n"), 1u);
  EXPECT_EQ(count("bridge 127.0.0.1:48030 -> guest vsock 8930\n"), 1u);
}

TEST_F(LoopbackClaim, TheStatusFileTellsReadersWhoRunsTheGuest) {
  EXPECT_TRUE(loopback->claim().ok());
  // This kind needs a live pid in the status file and a loopback record other than "taken".
  EXPECT_EQ(TavrinShared::loopbackAccess().kind, TavrinLoopback::Access::Kind::ours);
  // Another program takes nothing from us now: the ports stay held for the host's life.
  auto listened = TavrinLoopback::listen(TavrinShared::uxPort);
  EXPECT_FALSE(listened.ok());
  EXPECT_EQ(listened.status().code(), EADDRINUSE);
}

}  // namespace
}  // namespace tavrin::test
