// The QMP client read on the loop, against a scripted QEMU on a Unix socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/UniqueFd.h"
#include "platform/dispatch/VirtualRunLoop.h"
#include "platform/virtualization/qemu/QmpClient.h"
#include "protocol/HybridVsock.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

class QmpClientTest : public ::testing::Test {
 protected:
  using Reply = QmpClient::Reply;
  // Connects while the test plays QEMU: greeting, then the capabilities reply followed at once by
  // `afterNegotiation` in the same write.
  void SetUp() override {
    auto listening = HybridVsock::listenUnix(dir.path() / "qmp.sock");
    ASSERT_TRUE(listening) << listening.message();
    UniqueFd listener = std::move(*listening);
    auto connecting = std::async(std::launch::async, [&] {
      return QmpClient::connect(dir.path() / "qmp.sock", loop, 10, [] { return false; });
    });
    qemu.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(qemu);
    ASSERT_TRUE(writeAll(qemu.get(), "{\"QMP\": {\"version\": {}}}\n"));
    EXPECT_EQ(line(), R"({"execute":"qmp_capabilities"})");
    ASSERT_TRUE(writeAll(qemu.get(), "{\"return\": {}}\n{\"event\": \"RESUME\"}\n"));
    auto connected = connecting.get();
    ASSERT_TRUE(connected) << connected.message();
    client = *connected;
    client->start([this](const std::string& name, const nlohmann::json&) { said.push_back("event " + name); },
                  [this] { said.push_back("closed"); });
  }
  std::string line() {
    auto read = HybridVsock::readLine(qemu.get(), 4096);
    return read ? *read : "<none>";
  }
  Reply replyTo(const std::string& tag) {
    return
        [this, tag](Status answered) { said.push_back(tag + " " + (answered ? "ok" : answered.message())); };
  }
  test::TempDir dir;
  std::shared_ptr<VirtualRunLoop> loop = std::make_shared<VirtualRunLoop>();
  UniqueFd qemu;
  std::shared_ptr<QmpClient> client;
  std::vector<std::string> said;
};

TEST_F(QmpClientTest, RepliesInOrderEventsBetweenAndTheEndFailsWhatIsLeft) {
  ASSERT_TRUE(loop->runUntil([&] { return !said.empty(); }));
  EXPECT_EQ(said, std::vector<std::string>{"event RESUME"}) << "read along with the negotiation";

  client->execute("stop", replyTo("stop"));
  client->execute("cont", replyTo("cont"));
  client->execute("system_powerdown", replyTo("powerdown"));
  EXPECT_EQ(line(), R"({"execute":"stop"})");
  EXPECT_EQ(line(), R"({"execute":"cont"})");
  EXPECT_EQ(line(), R"({"execute":"system_powerdown"})");
  ASSERT_TRUE(
      writeAll(qemu.get(), "{\"return\": {}}\n{\"event\": \"STOP\"}\n{\"error\": {\"desc\": \"no\"}}\n"));
  ASSERT_TRUE(loop->runUntil([&] { return said.size() == 4; }));
  qemu.reset();
  ASSERT_TRUE(loop->runUntil([&] { return said.size() == 6; }));
  EXPECT_EQ(said, (std::vector<std::string>{"event RESUME", "stop ok", "event STOP", "cont no",
                                            "powerdown The machine's control connection closed.", "closed"}));
  said.clear();
  client->execute("quit", replyTo("quit"));
  loop->drain();
  EXPECT_EQ(said, std::vector<std::string>{"quit The machine's control connection is closed."});
}

// The machine gone before its socket appears: the wait ends on the loop's clock.
TEST(QmpClient, ASocketThatNeverAppearsIsGivenUpOnTheLoopsClock) {
  test::TempDir dir;
  auto loop = std::make_shared<VirtualRunLoop>();
  auto connecting = std::async(std::launch::async, [&] {
    return QmpClient::connect(dir.path() / "qmp.sock", loop, 30, [] { return false; });
  });
  // The connect may read the clock only after an advance (its thread starts late on a busy
  // machine): advance again until it gives up, never waiting out 30 real seconds.
  bool ready = false;
  for (int i = 0; i < 500 && !ready; ++i) {
    loop->advance(31);
    ready = connecting.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready;
  }
  ASSERT_TRUE(ready);
  auto connected = connecting.get();
  EXPECT_FALSE(connected);
  EXPECT_EQ(connected.message(), "The machine's control socket did not appear.");
}

}  // namespace
}  // namespace tavrin
