// The guest patch over the developer shell's port, on virtual time with the fake machine.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/HostWiring.h"
#include "basics/TavrinShared.h"
#include "guestupdate/GuestPayload.h"
#include "guestupdate/ReleaseBundle.h"
#include "guestupdate/TavrinUpdate.h"
#include "platform/foundation/HostFacts.h"
#include "platform/foundation/HttpClient.h"
#include "protocol/TavrinGuestPatchCommand.h"
#include "support/ControllerFixture.h"
#include "support/FakeHttp.h"
#include "support/FakeMachine.h"
#include "support/StatusText.h"
#include "support/TestEnv.h"
#include "vm/GuestPatchExchange.h"
#include "vm/VMController.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using Receipt = std::optional<nlohmann::json>;

// Starts each test with a running guest whose sockets the test holds from the other side. Timers
// run on virtual time, but the socket traffic is handled by real threads, so the tests advance the
// loop for the first and poll for the second.
class VMGuestPatch : public ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    makeController();
    vm->start();
    loop->drain();
    // The patch is refused unless the guest is running, so the state is set by hand.
    vm->setState(VMController::State::running);
    machine = factory->last();
    // A plain pointer into the machine, valid for as long as the machine member keeps it alive.
    device = machine->device.get();
  }
  void TearDown() override {
    // Readers still blocked on a socket are woken by the device closing the guest's ends.
    machine.reset();
    ControllerFixture::TearDown();
  }

  // A cold transaction waiting for its boot: the journal names this disk and a valid release.
  void coldTransaction() {
    ReleaseBundle bundle(home->path() / "Applications/Tavrin.app");
    bundle.write();
    EXPECT_TRUE(TavrinUpdate::write({{"phase", "guest-activating"},
                                     {"kind", "legacy-cold"},
                                     {"dataHome", TavrinShared::supportDir().string()},
                                     {"appPath", bundle.app().string()},
                                     {"releaseID", "tavrin-0.5.0"},
                                     {"diskIdentity", TavrinShared::diskIdentity()},
                                     {"nonce", "6F9619FF-8B86-D011-B42D-00C04FC964FF"}},
                                    TavrinUpdate::journal(), *links->memory().reportedFolders)
                    .ok());
    // Checked here so that a journal the host does not accept fails in the setup, not later as a
    // patch that silently takes the ordinary path.
    ASSERT_TRUE(TavrinShared::coldBootstrapToken(*links->memory().payloads));
  }

  void run(double deadline = 90) {
    // The deadline is given as a point on the loop's uptime clock, not as a duration. The callback
    // carries a copy of alive, so the pointer's use count tells how many copies of the callback
    // still exist.
    vm->runGuestPatch(loop->uptime() + deadline, [this, keep = alive](Result<nlohmann::json> r) {
      ++calls;
      result = valueOf(r);
    });
  }
  // Waits until the host has sent the script and its line feed on connection i.
  bool scriptArrives(size_t i = 0) {
    // Waits for enough bytes and then compares them all, so surplus bytes fail just as wrong ones
    // do.
    return poll([&] { return device->received(i).size() >= expectedScript.size(); }) &&
           device->received(i) == expectedScript;
  }
  // For what happens on other threads without posting to the loop: short real-time slices.
  bool poll(const std::function<bool()>& pred) {
    // At most 1000 slices of 0.01 seconds, about ten seconds of real time, before it gives up.
    for (int i = 0; i < 1000; ++i)
      if (loop->runUntil(pred, 0.01)) return true;
    return false;
  }
  // Shuts down just the sending side: the host reads the end of the stream, while the guest's
  // socket stays open and can still show whether the host closes.
  void guestPrintsAndEnds(const std::string& output, size_t i = 0) {
    ASSERT_EQ(::send(device->guestEnds.at(i), output.data(), output.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(output.size()));
    ::shutdown(device->guestEnds.at(i), SHUT_WR);
  }
  // Every finisher has run: nothing holds the completion any more.
  bool settled() {
    // A count of 1 is the fixture's own copy, so no reader or timer can call back into a test that
    // has ended.
    return poll([&] { return alive.use_count() == 1; });
  }

  std::shared_ptr<FakeMachine> machine;
  FakeVirtioSocketDevice* device = nullptr;
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  std::string expectedScript = TavrinGuestPatchCommand::baseScript + "\n";
  int calls = 0;
  Receipt result;
};

TEST_F(VMGuestPatch, TheReceiptLineFinishesAndOnlyTheFirstFinisherCounts) {
  run();
  loop->drain();
  ASSERT_EQ(device->connectedPorts, (std::vector<uint32_t>{9200}));
  ASSERT_TRUE(scriptArrives());
  EXPECT_EQ(vm->heldConnections().size(), 1u);
  // Ordinary output comes before the receipt, so the host has to find the marked line and parse
  // only the JSON behind it.
  guestPrintsAndEnds(
      "mounting\nTAVRIN_PATCH_OK {\"patch\":\"mac-stack-v1\",\"service_image\":\"sha256:ab\"}\n");
  ASSERT_TRUE(loop->runUntil([&] { return calls == 1; }));
  EXPECT_EQ(result, (nlohmann::json{{"patch", "mac-stack-v1"}, {"service_image", "sha256:ab"}}));
  EXPECT_TRUE(vm->heldConnections().empty());
  // Passes the watchdog's 900 seconds; its late turn must not call the completion again.
  loop->advance(1000);
  EXPECT_EQ(calls, 1) << "the watchdog finds the patch finished";
  EXPECT_TRUE(settled());
}

TEST_F(VMGuestPatch, AScriptThatFailsGivesNoReceipt) {
  run();
  loop->drain();
  ASSERT_TRUE(scriptArrives());
  guestPrintsAndEnds("Traceback (most recent call last):\nAssertionError\n");
  ASSERT_TRUE(loop->runUntil([&] { return calls == 1; }));
  EXPECT_EQ(result, std::nullopt);
  EXPECT_TRUE(settled());
}

TEST_F(VMGuestPatch, AFailedWriteFinishesWithNothing) {
  // The guest's end is closed as soon as the connection is made, so the host's write of the script
  // fails. The stored descriptor becomes -1 because the system may give the old number to another
  // file.
  device->onConnect = [this](uint32_t, int fd) {
    ::close(fd);
    device->guestEnds.back() = -1;
  };
  run();
  loop->drain();
  ASSERT_TRUE(loop->runUntil([&] { return calls == 1; }));
  EXPECT_EQ(result, std::nullopt);
  EXPECT_TRUE(vm->heldConnections().empty());
  EXPECT_TRUE(settled());
}

TEST_F(VMGuestPatch, TheWatchdogEndsAGuestThatNeverClosesAndClosesTheConnection) {
  run();
  loop->drain();
  ASSERT_TRUE(scriptArrives());
  // A receipt line, but the stream never ends.
  const std::string line = "TAVRIN_PATCH_OK {\"patch\":\"mac-stack-v1\"}\n";
  // The receipt is complete, but it counts only once the stream has ended; until then the run
  // stays open.
  ASSERT_EQ(::send(device->guestEnds.at(0), line.data(), line.size(), MSG_NOSIGNAL), ssize_t(line.size()));
  // 899 and then 1 second step across the limit of 900, so the run is seen still open just before
  // it.
  loop->advance(899);
  EXPECT_EQ(calls, 0);
  loop->advance(1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result, std::nullopt);
  bool closed = false;
  device->received(0, &closed);
  EXPECT_TRUE(closed) << "the guest sees the connection end";
  EXPECT_TRUE(vm->heldConnections().empty());
  // The woken reader then finds the patch finished.
  EXPECT_TRUE(settled());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result, std::nullopt);
}

TEST_F(VMGuestPatch, AGuestThatPrintsWithoutEndIsCutAtTheCapWithoutAReceipt) {
  run();
  loop->drain();
  ASSERT_TRUE(scriptArrives());
  // A receipt line first, then output that never ends: the host stops reading at the cap.
  std::atomic<size_t> sent{0};
  // The guest needs its own thread: the socket's buffer fills up, and sending goes on only while
  // the host is reading.
  std::thread guest([fd = device->guestEnds.at(0), &sent] {
    std::string chunk = "TAVRIN_PATCH_OK {\"patch\":\"mac-stack-v1\"}\n";
    // The receipt is padded with 'y' to 65536 bytes, so a valid start is in the output from the
    // first chunk and still must not be accepted.
    chunk.resize(65536, 'y');
    for (;;) {
      ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      // The socket is full for now, not closed. Waiting until it can be written avoids a busy
      // loop.
      if (n < 0 && errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      // Once the host has closed its end, send fails and the thread stops. MSG_NOSIGNAL turns the
      // broken connection into this error instead of a signal that would kill the test.
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  });
  bool finished = loop->runUntil([&] { return calls == 1; }, 60);
  // Joined before the assertion, since a failed ASSERT returns at once and destroying a running
  // std::thread ends the process.
  guest.join();
  ASSERT_TRUE(finished) << "the run ends before its watchdog";
  EXPECT_EQ(result, std::nullopt);
  EXPECT_GT(sent.load(), GuestPatchExchange::maxOutput);
  // The slack of 16 chunks, 1 MiB, covers bytes that the sockets had buffered but the host never
  // read.
  EXPECT_LT(sent.load(), GuestPatchExchange::maxOutput + 16 * 65536)
      << "the guest's sends fail soon after the cap";
  EXPECT_TRUE(vm->heldConnections().empty());
  EXPECT_TRUE(settled());
}

TEST_F(VMGuestPatch, NoMachineOrNoRunningGuestFinishesAtOnce) {
  vm->setState(VMController::State::starting);
  run();
  // Checked without running the loop: the refusal comes inside the call, before any connection is
  // tried.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result, std::nullopt);
  EXPECT_TRUE(device->connectedPorts.empty());
}

TEST_F(VMGuestPatch, WithoutAColdTokenARefusedConnectionIsNotRetried) {
  device->refuseConnections = true;
  run();
  // Five seconds would leave room for several tries at the one-second pace of a cold boot, yet a
  // single connection is expected.
  loop->advance(5);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(device->connectedPorts.size(), 1u);
}

TEST_F(VMGuestPatch, AColdBootsShellIsReachedAfterThirtySecondsWithTheColdScript) {
  coldTransaction();
  // A cold transaction sends a different script, so the expected text must be replaced before
  // scriptArrives compares it.
  expectedScript = TavrinGuestPatchCommand::script(true) + "\n";
  device->refuseConnections = true;
  run();
  loop->advance(29.5);
  EXPECT_EQ(calls, 0);
  // Tries at seconds 0 to 29 make 30 by 29.5. The next one, at 30, is the first to find the port
  // open.
  EXPECT_EQ(device->connectedPorts.size(), 30u) << "once a second";
  device->refuseConnections = false;
  loop->advance(1);
  // Refused tries leave no socket behind, so the connection that succeeds has index 0.
  ASSERT_EQ(device->guestEnds.size(), 1u);
  ASSERT_TRUE(scriptArrives());
  guestPrintsAndEnds("TAVRIN_PATCH_OK {\"cold\":true}\n");
  ASSERT_TRUE(loop->runUntil([&] { return calls == 1; }));
  EXPECT_EQ(result, (nlohmann::json{{"cold", true}}));
  EXPECT_TRUE(settled());
}

TEST_F(VMGuestPatch, AColdBootsShellThatNeverComesIsGivenUpAtTheDeadline) {
  coldTransaction();
  device->refuseConnections = true;
  run();
  loop->advance(89.5);
  EXPECT_EQ(calls, 0);
  loop->advance(1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result, std::nullopt);
  // Tries at seconds 0 to 90 make 91: the one at the deadline is still made, and its refusal ends
  // the run. The ten seconds after it show that no retry timer is left.
  EXPECT_EQ(device->connectedPorts.size(), 91u);
  loop->advance(10);
  EXPECT_EQ(device->connectedPorts.size(), 91u);
}

}  // namespace
}  // namespace tavrin::test
