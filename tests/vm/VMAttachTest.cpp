// The controller's readiness wait, control exchanges and host link on virtual time,
// with the fake machine and a fake HTTP client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/HostWiring.h"
#include "basics/TavrinLoopback.h"
#include "basics/TavrinShared.h"
#include "bridge/LoopbackBridge.h"
#include "platform/desktop/Workspace.h"
#include "platform/foundation/HostFacts.h"
#include "platform/foundation/HttpClient.h"
#include "support/DataHome.h"
#include "support/FakeHttp.h"
#include "support/FakeMachine.h"
#include "support/FakeVsock.h"
#include "support/Loopback.h"
#include "support/StatusText.h"
#include "support/TestEnv.h"
#include "vm/GuestRequests.h"
#include "vm/VMController.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using State = VMController::State;

// The UX URL is asked after a 200 from the setup URL, so counting its requests counts the probe
// rounds that got past setup.
const std::string kSetup = "http://127.0.0.1:48030/healthz";
const std::string kUX = "http://127.0.0.1:48023/tavrin/health";

class VMAttach : public HttpFixture {
 protected:
  VMAttach() : HttpFixture(/*synchronous=*/false) {}
  void SetUp() override {
    HttpFixture::SetUp();
    installOS();
    clearHostLog();
    hostFacts(8, 16ull << 30, [](const fs::path&) { return std::optional<int64_t>(50'000'000'000); });
    factory = std::make_unique<FakeMachineFactory>(*ctx);
    vm = HostWiring::makeController(ctx);
    vm->setLoopback(TavrinLoopback::bound);
  }
  void TearDown() override {
    vm.reset();
    factory.reset();
    HttpFixture::TearDown();
  }
  std::shared_ptr<FakeMachine> boot() {
    // Answers come on threads of their own: held until the start is checked, or one could land
    // while the start is still being drained.
    const bool holdHere = !http->synchronous && !http->holding();
    if (holdHere) http->hold(true);
    vm->start();
    loop->drain();
    EXPECT_EQ(vm->state(), State::starting);
    if (holdHere) {
      http->hold(false);
      http->release();
    }
    return factory->last();
  }
  // Runs the loop until the UX health URL has been asked n times in all.
  bool uxAsked(size_t n) {
    return loop->runUntil([&] { return http->count(kUX) >= n; });
  }
  nlohmann::json status() {
    return nlohmann::json::parse(readFile(TavrinShared::statusFile()), nullptr, false);
  }
  // A booted machine's host link, with every link the host opens recorded in `opened`.
  struct HostLink {
    std::shared_ptr<FakeMachine> machine;
    std::shared_ptr<VirtioSocketListenerDelegate> listener;
    // A guest connection to the link, handed to the host after `request` was written; the
    // guest's end.
    UniqueFd connect(const std::string& request = "") const {
      int pair[2] = {-1, -1};
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      UniqueFd guest(pair[1]);
      if (!request.empty()) writeAll(guest.get(), request);
      EXPECT_TRUE(listener->shouldAcceptNewConnection(
          std::make_shared<VirtioSocketConnection>(pair[0], TavrinShared::hostOpenURLPort, 1234)));
      return guest;
    }
  };
  HostLink bootHostLink() {
    ctx->open = [this](const std::string& url, std::function<void()>) {
      opened.push_back(url);
      return Status::OK();
    };
    HostLink link;
    link.machine = boot();
    link.listener = link.machine->device->listener(TavrinShared::hostOpenURLPort);
    return link;
  }

  std::unique_ptr<FakeMachineFactory> factory;
  std::shared_ptr<VMController> vm;
  std::vector<std::string> opened;
};

TEST_F(VMAttach, StaysStartingUntilBothHealthURLsAnswer200) {
  // Answers arrive inside the request call, so virtual time alone decides when the next probe goes
  // out and the counts below are exact.
  http->synchronous = true;
  http->answer(kSetup, 200);
  for (long notReady : {503L, 204L, 302L}) {
    http->answer(kUX, notReady);
    vm = HostWiring::makeController(ctx);
    vm->setLoopback(TavrinLoopback::bound);
    size_t asked = http->count(kUX);
    boot();
    // The first round takes place during boot itself.
    EXPECT_EQ(http->count(kUX), asked + 1) << notReady;
    EXPECT_EQ(vm->state(), State::starting) << notReady;
    // Re-probed 0.2 seconds after each answer, not before.
    loop->advance(0.15);
    EXPECT_EQ(http->count(kUX), asked + 1) << notReady;
    loop->advance(0.1);
    // By now 0.25 seconds have passed in two steps. The second round was due at 0.2 and a third is
    // not due before 0.4, so the count is exactly two.
    EXPECT_EQ(http->count(kUX), asked + 2) << notReady;
    EXPECT_EQ(vm->state(), State::starting) << notReady;
    vm->stop([] {});
    loop->advance(10);
    // The count is taken once the stop has had ten seconds to finish. Ten more seconds without a
    // request show that the probing ended and did not merely pause.
    const size_t afterStop = http->count(kUX);
    loop->advance(10);
    EXPECT_EQ(http->count(kUX), afterStop) << notReady;
  }
  EXPECT_EQ(hostLog().find("ready in"), std::string::npos);
}

TEST_F(VMAttach, BecomesRunningWithReadyAtAndBootSecondsAndLogsTwoDecimals) {
  // Keeps the machine's start unfinished, so that the test can let a known amount of virtual time
  // pass before finishStart.
  factory->next.holdStartCompletion = true;
  http->answer(kSetup, 200);
  http->answer(kUX, 200);
  auto machine = boot();
  loop->advance(12.3456);
  machine->finishStart();
  ASSERT_TRUE(loop->runUntil([&] { return vm->state() == State::running; }));
  // The boot time runs from the start to readiness and so includes the 12.3456 seconds held above.
  // The log rounds it to 12.35, while the controller and the status file keep the finer value.
  EXPECT_NEAR(*vm->bootSeconds(), 12.3456, 1e-3);
  EXPECT_NE(hostLog().find(" TavrinOS ready in 12.35s\n"), std::string::npos) << hostLog();
  auto j = status();
  EXPECT_EQ(j["state"], "running");
  EXPECT_TRUE(j["readyAt"].is_number());
  EXPECT_NEAR(j["bootSeconds"].get<double>(), 12.3456, 1e-3);
  // Ready: no more probes.
  size_t asked = http->requests().size();
  // Five seconds would fit many rounds at the 0.2 second interval.
  loop->advance(5);
  EXPECT_EQ(http->requests().size(), asked);
}

TEST_F(VMAttach, AStopEndsTheWaitAndALateAnswerIsDropped) {
  http->answer(kSetup, 200);
  http->answer(kUX, 200);
  // Set before boot, which then leaves the release of the answers to this test.
  http->hold(true);
  boot();
  // One waiting request means that setup has been asked and the UX URL has not, so the stop falls
  // in the middle of a round.
  ASSERT_TRUE(loop->runUntil([&] { return http->waiting() == 1; }));
  vm->stop([] {});
  EXPECT_EQ(vm->state(), State::stopping);
  // The setup answer, then the UX answer, arrive after the stop began. Hold no more first, so a
  // probe sent meanwhile is not left held.
  http->hold(false);
  http->release();
  // Waits until the requests sent so far have had their answers delivered, then drains what those
  // answers posted. Only after that does the state show that a late 200 was ignored.
  ASSERT_TRUE(loop->runUntil([&] { return http->delivered() >= http->requests().size(); }));
  loop->drain();
  EXPECT_NE(vm->state(), State::running);
  size_t asked = http->requests().size();
  loop->advance(30);
  EXPECT_EQ(http->requests().size(), asked);
  EXPECT_EQ(hostLog().find("ready in"), std::string::npos);
}

TEST_F(VMAttach, ControlAnswersNothingUnlessRunning) {
  auto machine = boot();
  // The outer optional tells whether the callback ran, the inner one whether it brought an answer.
  std::optional<std::optional<std::string>> got;
  vm->control("update-status", [&](Result<std::string> a) { got = valueOf(a); });
  // The loop has not run since the call, so the refusal came from within control itself.
  ASSERT_TRUE(got.has_value());  // at once
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(machine->device->connectedPorts.empty());
}

TEST_F(VMAttach, ControlExchangesOneCommandPerConnection) {
  http->answer(kSetup, 200);
  http->answer(kUX, 200);
  auto machine = boot();
  ASSERT_TRUE(loop->runUntil([&] { return vm->state() == State::running; }));
  // The guest's read blocks, so it gets its own thread and leaves the loop free to carry the
  // exchange. A command other than the expected line gets no bytes back, and the check for ok then
  // fails.
  machine->device->onConnect = [](uint32_t, int guest) {
    std::thread([guest] {
      ::fcntl(guest, F_SETFL, 0);  // the fake hands its end over non-blocking
      char buf[64];
      ssize_t n = ::read(guest, buf, sizeof buf);
      if (n > 0 && std::string(buf, static_cast<size_t>(n)) == "update-status\n") writeAll(guest, "ok");
      ::shutdown(guest, SHUT_WR);
    }).detach();
  };
  std::optional<std::optional<std::string>> got;
  vm->control("update-status", [&](Result<std::string> a) { got = valueOf(a); });
  // While running, the answer needs the exchange with the guest and cannot be there yet.
  EXPECT_FALSE(got.has_value());
  ASSERT_TRUE(loop->runUntil([&] { return got.has_value(); }));
  EXPECT_EQ(*got, std::optional<std::string>("ok"));
  EXPECT_EQ(machine->device->connectedPorts, std::vector<uint32_t>{TavrinShared::guestControlPort});

  // A refused connection and a nonsense timeout give nothing.
  machine->device->refuseConnections = true;
  got.reset();
  vm->control("update-status", 60, [&](Result<std::string> a) { got = valueOf(a); });
  ASSERT_TRUE(loop->runUntil([&] { return got.has_value(); }));
  EXPECT_FALSE(got->has_value());
  got.reset();
  vm->control("update-status", -1, [&](Result<std::string> a) { got = valueOf(a); });
  // Checked without running the loop: a negative timeout is turned down within the call.
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

TEST_F(VMAttach, HostLinkConnectionsAreHeldUntilAnswered) {
  const HostLink link = bootHostLink();
  ASSERT_TRUE(link.listener);
  struct Case {
    std::string request, reply;
  };
  const Case cases[] = {{"open-url https://example.com/help\n", "opened\n"},
                        {"open-url file:///etc/passwd\n", "unavailable\n"},
                        {"bring-nonsense\n", R"({"error":"unknown","ok":false})"
                                             "\n"}};
  for (const auto& c : cases) {
    UniqueFd guest = link.connect(c.request);
    ASSERT_TRUE(guest);
    EXPECT_EQ(vm->heldConnections().size(), 1u);
    ASSERT_TRUE(loop->runUntil([&] { return vm->heldConnections().empty(); }));
    EXPECT_EQ(readAll(guest.get()), c.reply);  // and closed by the host
  }
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/help"});
  EXPECT_NE(hostLog().find(" opened link from TavrinOS: example.com\n"), std::string::npos);
}

// Silent guests wait on the loop: more of them than the link's pool has workers leave a link
// opened at once, get their "unavailable" on the loop's clock, and the oldest gives way when
// too many wait.
TEST_F(VMAttach, SilentHostLinkConnectionsHoldNoWorker) {
  const HostLink link = bootHostLink();
  ASSERT_TRUE(link.listener);
  std::vector<UniqueFd> silent;
  for (size_t i = 0; i < GuestRequests::maxWaiting; ++i) silent.push_back(link.connect());
  // The newest makes the oldest silent one give way at once.
  UniqueFd asking = link.connect();
  EXPECT_EQ(readAll(silent.front().get()), "unavailable\n");
  writeAll(asking.get(), "open-url https://example.com/now\n");
  ASSERT_TRUE(loop->runUntil(
      [&] { return opened.size() == 1 && vm->heldConnections().size() == GuestRequests::maxWaiting - 1; }, 5))
      << "the link waited for a worker";
  EXPECT_EQ(readAll(asking.get()), "opened\n");

  loop->advance(GuestRequests::readTimeoutSeconds);
  EXPECT_TRUE(vm->heldConnections().empty());
  for (size_t i = 1; i < silent.size(); ++i) ASSERT_EQ(readAll(silent[i].get()), "unavailable\n") << i;
}

TEST_F(VMAttach, BridgesServeWhicheverBootIsCurrentAndCutConnectionsAtAStop) {
  std::weak_ptr<VMController> weak = vm;
  // Listening on port 0 finds a free port number. The socket is closed again so that the bridge
  // can listen there.
  const int probe = TavrinLoopback::listen(0).value();
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);
  // The bridge asks for the device through this callback, so one bridge can reach the guest of a
  // later boot. The weak pointer keeps the bridge from prolonging the controller's life; a null
  // device means there is nothing to connect to.
  LoopbackBridge bridge(loop, ntohs(addr.sin_port), TavrinShared::guestUXPort, [weak] {
    auto c = weak.lock();
    return c ? c->socketDevice() : nullptr;
  });
  ASSERT_TRUE(bridge.start());
  // Each boot's guest greets with its own name, then keeps the connection open.
  auto greet = [](const std::shared_ptr<FakeMachine>& m, const std::string& name) {
    auto previous = m->device->onConnect;  // the fake's own power-off detection
    m->device->onConnect = [previous, name](uint32_t port, int guest) {
      if (previous) previous(port, guest);
      if (port == TavrinShared::guestUXPort) writeAll(guest, name);
    };
  };
  auto connectAndRead = [&](size_t n) {
    std::string got;
    bool done = false;
    // The client blocks in connect and read while the loop has to run to serve it, hence the
    // thread. It stops after n bytes because the greeting guest keeps the connection open; an
    // early close returns what came so far, which may be nothing.
    std::thread client([&] {
      int fd = connectLoopback(bridge.hostPort);
      char buf[64];
      while (got.size() < n) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
      }
      ::close(fd);
      loop->post([&] { done = true; });
    });
    EXPECT_TRUE(loop->runUntil([&] { return done; }));
    client.join();
    return got;
  };
  factory->next.powerOffAfter = 1;
  auto first = boot();
  greet(first, "first");
  EXPECT_EQ(connectAndRead(5), "first");
  vm->stop([] {});
  loop->advance(2);
  EXPECT_EQ(vm->state(), State::stopped);
  EXPECT_EQ(connectAndRead(5), "");  // no machine: accepted and closed
  auto second = boot();
  greet(second, "second");
  EXPECT_EQ(connectAndRead(6), "second");
  // Counted by port, because the machine's list may also hold connections to other ports, such as
  // the control port.
  auto uxConnects = [](const std::shared_ptr<FakeMachine>& m) {
    return std::count(m->device->connectedPorts.begin(), m->device->connectedPorts.end(),
                      TavrinShared::guestUXPort);
  };
  // One connection per machine shows that the attempt made between the two boots reached neither
  // of them.
  EXPECT_EQ(uxConnects(first), 1);
  EXPECT_EQ(uxConnects(second), 1);
}

}  // namespace
}  // namespace tavrin::test
