// The controller's lifecycle, status file, stops and disk watch on virtual time with the fake machine.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "app/HostWiring.h"
#include "basics/TavrinShared.h"
#include "guestupdate/TavrinUpdate.h"
#include "platform/foundation/HostFacts.h"
#include "platform/foundation/HttpClient.h"
#include "support/ControllerFixture.h"
#include "support/DataHome.h"
#include "support/TestEnv.h"
#include "vm/VMController.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using State = VMController::State;

class VMControllerTest : public ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    // The counter is hooked up before the controller is made, so a call during construction would
    // be counted as well.
    links->changed = [this] { ++changes; };
    makeController();
  }

  nlohmann::json status() {
    // Exceptions are turned off in the parser, so text that is not JSON gives a discarded value.
    // Looking up a key in such a value still throws, so a test that may meet one should check
    // is_object first.
    return nlohmann::json::parse(readFile(TavrinShared::statusFile()), nullptr, false);
  }
  std::string hostLog() { return readFile(TavrinShared::logsDir() / "host.log"); }
  nlohmann::json response() { return TavrinUpdate::json(TavrinUpdate::response()); }

  int changes = 0;
};

TEST_F(VMControllerTest, ConstructionReadsTheImageAndWritesNothing) {
  EXPECT_EQ(vm->state(), State::stopped);
  EXPECT_FALSE(fs::exists(TavrinShared::statusFile()));
  // The installed state is decided when a controller is constructed, so a second one is made after
  // the disk is gone; the fixture's own controller was built while the image was whole.
  fs::remove(TavrinShared::osDir() / "disk.img");
  EXPECT_EQ(VMController(ctx).state(), State::notInstalled);
}

TEST_F(VMControllerTest, StartPublishesStartingWithSortedKeysAndIgnoresASecondStart) {
  auto machine = boot();
  EXPECT_EQ(machine->startCalls, 1);
  std::string text = readFile(TavrinShared::statusFile());
  auto j = status();
  EXPECT_EQ(j["state"], "starting");
  EXPECT_EQ(j["pid"], ::getpid());
  EXPECT_EQ(j["hostProtocol"], 1);
  EXPECT_EQ(j["build"], "");
  EXPECT_EQ(j["dataHome"], TavrinShared::supportDir().string());
  // The boot time comes from the loop's virtual clock, which stands still between steps, so it can
  // be compared with the current time.
  EXPECT_DOUBLE_EQ(j["bootStartedAt"].get<double>(), loop->now());
  EXPECT_FALSE(j.contains("readyAt"));
  EXPECT_FALSE(j.contains("error"));
  // Sorted order in the text itself.
  std::vector<size_t> at;
  // The parsed object sorts its keys by itself and so cannot show how the file was written. The
  // offsets of the quoted keys in the raw text can: they must rise from one key to the next.
  for (auto key : {"bootStartedAt", "build", "dataHome", "hostProtocol", "pid", "state", "updatedAt"})
    at.push_back(text.find(std::string("\"") + key + "\""));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  // Indented by two, no line feed at the end; readable by the app and the user's tools.
  EXPECT_EQ(text, j.dump(2));
  // The expected mode is 0644: the owner may write, everyone may read.
  EXPECT_EQ(fs::status(TavrinShared::statusFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_NE(hostLog().find("starting TavrinOS (cpus=4 mem=4096MiB)"), std::string::npos);

  int before = changes;
  // The file is removed so that any write by the second start would bring it back. That start must
  // make no machine, send no change notice and write no status.
  fs::remove(TavrinShared::statusFile());
  vm->start();
  loop->drain();
  EXPECT_EQ(factory->made.size(), 1u);
  EXPECT_EQ(changes, before);
  EXPECT_FALSE(fs::exists(TavrinShared::statusFile()));
}

TEST_F(VMControllerTest, StartWithoutTheImageIsNotInstalled) {
  // A missing boot file counts as not installed just as a missing disk image does, and the start
  // ends before a machine is made.
  fs::remove(TavrinShared::osDir() / "boot/initrd");
  vm->start();
  EXPECT_EQ(status()["state"], "notInstalled");
  EXPECT_TRUE(factory->made.empty());
}

TEST_F(VMControllerTest, FreeSpaceDecidesWhetherAStartGoesOn) {
  struct Case {
    std::optional<int64_t> free;
    State expected;
    const char* error;
  };
  // The limit is exact: 2,000,000,000 bytes is enough and one byte less is not, though the message
  // rounds that to 2.0 GB. When the free space cannot be read, the start goes on.
  const Case cases[] = {
      {1'999'999'999, State::error,
       "Not enough free space on this Mac to run TavrinOS safely (2.0 GB free, needs 2 GB)."},
      {2'000'000'000, State::starting, nullptr},
      {std::nullopt, State::starting, nullptr},
  };
  for (const auto& c : cases) {
    vm = HostWiring::makeController(ctx);
    freeSpace = c.free;
    // The factory keeps the machines of earlier cases, so the check compares with the count taken
    // just before this start.
    size_t made = factory->made.size();
    vm->start();
    loop->drain();
    EXPECT_EQ(vm->state(), c.expected);
    if (c.error) {
      EXPECT_EQ(status()["error"], c.error);
      EXPECT_EQ(factory->made.size(), made);
      EXPECT_EQ(loop->pendingTimers(), 0u) << "no disk watch without a machine";
    }
  }
}

TEST_F(VMControllerTest, StartFailuresEndInErrorWithTheirText) {
  // The blocker is asked before any machine is made, and its text becomes the error unchanged. The
  // status is read without running the loop, so this failure is published before start returns.
  links->blocker = [] { return Status::error("Port 48023 is in use."); };
  vm->start();
  EXPECT_EQ(status()["state"], "error");
  EXPECT_EQ(status()["error"], "Port 48023 is in use.");
  links->blocker = nullptr;

  fs::remove(TavrinShared::osDir() / "disk.img");
  fs::create_directories(TavrinShared::osDir() / "disk.img");  // present, but cannot be opened
  vm->start();
  EXPECT_EQ(vm->state(), State::error);
  EXPECT_EQ(vm->lastError()->rfind("VM configuration failed: The disk image ", 0), 0u) << *vm->lastError();
  EXPECT_TRUE(factory->made.empty());
  fs::remove(TavrinShared::osDir() / "disk.img");
  // The image is made whole again so that the next failure comes from the machine's own start.
  // That answer arrives through the loop, which is why the loop is drained before the check.
  writeFile(TavrinShared::osDir() / "disk.img", "d");

  factory->next.startError = "no hypervisor";
  vm->start();
  loop->drain();
  EXPECT_EQ(status()["error"], "VM failed to start: no hypervisor");
  // A machine that failed to start is let go, so the next start can make a new one.
  EXPECT_EQ(vm->vm(), nullptr);
  EXPECT_NE(hostLog().find("VM failed to start: no hypervisor"), std::string::npos);

  // The next accepted start clears the error.
  factory->next.startError.reset();
  vm->start();
  loop->drain();
  EXPECT_FALSE(status().contains("error"));
}

TEST_F(VMControllerTest, ALateStartCompletionChangesNothing) {
  // The start's answer is held back so that it arrives after the stop has begun. If the controller
  // acted on it, the stop in progress would turn into an error.
  factory->next.holdStartCompletion = true;
  vm->start();
  auto first = factory->last();
  vm->stop(true, 90, nullptr, nullptr);
  EXPECT_EQ(vm->state(), State::stopping);
  first->finishStart("too late");
  loop->drain();
  EXPECT_EQ(vm->state(), State::stopping);
  EXPECT_FALSE(vm->lastError());
  loop->advance(2);  // the power-off connection closes
  EXPECT_EQ(loop->pendingTimers(), 1u) << "only the stop budget; no disk watch";
}

// Every row of the table of how a stop ends.
TEST_F(VMControllerTest, StopWithoutAMachineCompletesAtOnceAndWritesNothing) {
  int completed = 0, timedOut = 0;
  vm->stop(
      true, 90, [&] { ++timedOut; }, [&] { ++completed; });
  // The loop has not run since the call, so with no machine the completion is called before stop
  // returns.
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(timedOut, 0);
  EXPECT_FALSE(fs::exists(TavrinShared::statusFile()));
}

TEST_F(VMControllerTest, ASecondStopDuringAStopTimesOutAndLeavesTheFirstAlone) {
  // The argument is the number of seconds the guest takes to power off once asked; std::nullopt is
  // a guest that does not power off by itself.
  auto machine = boot(5);
  int first = 0, secondCompleted = 0, secondTimedOut = 0;
  vm->stop(true, 90, nullptr, [&] { ++first; });
  vm->stop(
      true, 90, [&] { ++secondTimedOut; }, [&] { ++secondCompleted; });
  // The refusal is immediate: the second caller hears through its timeout callback at once, and
  // its completion is not called even when the first stop succeeds.
  EXPECT_EQ(secondTimedOut, 1);
  vm->restart();  // does nothing while stopping
  loop->advance(5);
  EXPECT_EQ(vm->state(), State::stopped);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(secondCompleted, 0);
  // This runs well past the first stop's 90 seconds. A leftover budget step would show up as a
  // forced stop, and a remembered restart as a second machine.
  loop->advance(200);
  EXPECT_EQ(factory->made.size(), 1u);
  EXPECT_EQ(machine->stopCalls, 0);
}

TEST_F(VMControllerTest, AGuestThatPowersOffEndsTheStopBeforeTheBudget) {
  auto machine = boot(5);
  int completed = 0, timedOut = 0;
  vm->stop(
      true, 90, [&] { ++timedOut; }, [&] { ++completed; });
  EXPECT_EQ(status()["state"], "stopping");
  // The guest needs 5 seconds, so the stop is still open at 4.9 and done at 5.1. The completion
  // then comes once, and the later jump past the budget must not add a forced stop or a timeout.
  loop->advance(4.9);
  EXPECT_EQ(vm->state(), State::stopping);
  // The request is exactly the nine bytes, and the connection closes two seconds after.
  ASSERT_EQ(machine->device->connectedPorts, std::vector<uint32_t>{9100});
  loop->advance(0.2);
  EXPECT_EQ(vm->state(), State::stopped);
  EXPECT_EQ(completed, 1);
  bool closed = false;
  machine->device->received(0, &closed);
  EXPECT_TRUE(closed);
  loop->advance(200);
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(timedOut, 0);
  EXPECT_EQ(machine->stopCalls, 0);
  EXPECT_EQ(hostLog().find("forcing stop"), std::string::npos);
  EXPECT_TRUE(response().empty());
  EXPECT_NE(hostLog().find("stopping TavrinOS"), std::string::npos);
  EXPECT_NE(hostLog().find("TavrinOS powered off"), std::string::npos);
}

TEST_F(VMControllerTest, ThePowerOffRequestIsExactlyNineBytes) {
  auto machine = boot(std::nullopt);
  vm->stop(nullptr);
  loop->drain();
  // The flag starts as true so that the false expected below must have been written by the call.
  // The explicit length of nine also means that a trailing zero byte would fail the comparison.
  bool closed = true;
  EXPECT_EQ(machine->device->received(0, &closed), std::string("poweroff\n", 9));
  EXPECT_FALSE(closed);
  loop->advance(2);
  machine->device->received(0, &closed);
  EXPECT_TRUE(closed);
}

TEST_F(VMControllerTest, AnUnreachableControlPortFallsBackToThePowerButton) {
  // With the control port refused, the request goes to the machine's own stop request instead. The
  // guest still takes its 3 seconds, and the stop ends the same way with one completion.
  factory->next.refuseConnections = true;
  auto machine = boot(3);
  int completed = 0;
  vm->stop([&] { ++completed; });
  loop->advance(3);
  EXPECT_EQ(machine->requestStopCalls, 1);
  EXPECT_EQ(vm->state(), State::stopped);
  EXPECT_EQ(completed, 1);
}

TEST_F(VMControllerTest, ForcedStopAfterTheBudget) {
  // The nonce in the request file is copied into the response, which lets the failure be matched
  // to the update that asked.
  writeFile(TavrinUpdate::request(), R"({"nonce":"n-42"})");
  struct Case {
    std::optional<std::string> stopError;
    State expected;
    int completed, timedOut;
    const char* record;
  };
  // If the forced stop works, the caller gets its completion and no record is written. If it
  // fails, the state stays at stopping, the caller gets the timeout callback, and the failure is
  // recorded in the response file.
  const Case cases[] = {
      {std::nullopt, State::stopped, 1, 0, nullptr},
      {"stuck", State::stopping, 0, 1, "VM stop failed; disk retained"},
  };
  for (const auto& c : cases) {
    fs::remove(TavrinUpdate::response());
    vm = HostWiring::makeController(ctx);
    // The script must be set before boot, because it applies to the next machine the factory
    // makes.
    factory->next.stopError = c.stopError;
    auto machine = boot(std::nullopt);
    int completed = 0, timedOut = 0;
    vm->stop(
        true, 90, [&] { ++timedOut; }, [&] { ++completed; });
    // The two steps add up to exactly 90 seconds, which shows that force is used at the budget and
    // not before it.
    loop->advance(89.9);
    EXPECT_EQ(machine->stopCalls, 0);
    loop->advance(0.1);
    EXPECT_EQ(machine->stopCalls, 1);
    EXPECT_EQ(vm->state(), c.expected);
    EXPECT_EQ(completed, c.completed);
    EXPECT_EQ(timedOut, c.timedOut);
    if (c.record) {
      EXPECT_EQ(response(), nlohmann::json({{"nonce", "n-42"}, {"state", "failed"}, {"error", c.record}}));
    } else {
      EXPECT_TRUE(response().empty());
    }
    EXPECT_NE(hostLog().find("clean shutdown timed out; forcing stop"), std::string::npos);
  }
}

TEST_F(VMControllerTest, AnUnforcedStopIsAbandonedAndALaterPowerOffStillStops) {
  auto machine = boot(std::nullopt);
  int completed = 0, timedOut = 0;
  // With force off, running out of budget must leave the machine alone. The caller gets its
  // timeout and a failure is recorded, with an empty nonce because there is no request file here.
  vm->stop(
      false, VMController::maintenanceStopBudget, [&] { ++timedOut; }, [&] { ++completed; });
  loop->advance(240);
  EXPECT_EQ(timedOut, 1);
  EXPECT_EQ(vm->state(), State::stopping);
  EXPECT_EQ(machine->stopCalls, 0);
  EXPECT_EQ(response(),
            nlohmann::json({{"nonce", ""}, {"state", "failed"}, {"error", "Clean shutdown timed out"}}));
  EXPECT_NE(hostLog().find("update clean shutdown timed out; keeping prior Host, no forced VM stop"),
            std::string::npos);
  // The machine is still the current one, so its late power-off moves the state to stopped. The
  // abandoned stop is already finished for its caller, so the completion stays at 0.
  machine->guestPowersOff();
  loop->drain();
  EXPECT_EQ(vm->state(), State::stopped);
  EXPECT_EQ(completed, 0);
}

TEST_F(VMControllerTest, TheBudgetStepRacingThePowerOffEndsTheStopOnce) {
  // Both fall due at the same instant; whichever runs first ends the stop, the other does nothing.
  for (bool guestFirst : {true, false}) {
    vm = HostWiring::makeController(ctx);
    fs::remove(TavrinUpdate::response());
    auto machine = boot(std::nullopt);
    // The timer holds the machine weakly so that it does not keep it alive. It also checks
    // canStop, since after a forced stop there is nothing left to power off.
    std::weak_ptr<FakeMachine> weak = machine;
    auto powerOff = [weak] {
      if (auto m = weak.lock(); m && m->canStop()) m->guestPowersOff();
    };
    // Steps due at the same instant run in the order they were added. Adding the power-off before
    // or after the stop therefore decides which one comes first at 90 seconds.
    if (guestFirst) loop->after(90, powerOff);
    int completed = 0, timedOut = 0;
    vm->stop(
        true, 90, [&] { ++timedOut; }, [&] { ++completed; });
    if (!guestFirst) loop->after(90, powerOff);
    loop->advance(91);
    EXPECT_EQ(vm->state(), State::stopped) << guestFirst;
    EXPECT_EQ(completed, 1) << guestFirst;
    EXPECT_EQ(timedOut, 0) << guestFirst;
    // When the guest goes first, the budget step finds the stop over and uses no force. When the
    // budget goes first, there is one forced stop. Either way the caller hears one completion and
    // no timeout.
    EXPECT_EQ(machine->stopCalls, guestFirst ? 0 : 1);
    EXPECT_TRUE(response().empty());
  }
}

TEST_F(VMControllerTest, TheGuestStoppingByItself) {
  auto machine = boot();
  machine->guestPowersOff();
  loop->drain();
  EXPECT_EQ(vm->state(), State::stopped);
  EXPECT_EQ(vm->vm(), nullptr);
  EXPECT_TRUE(vm->canTerminateWithoutStopping());
  // The last boot's time stays in the file.
  EXPECT_EQ(status()["state"], "stopped");
  EXPECT_TRUE(status().contains("bootStartedAt"));

  // A new boot is accepted after the guest stopped by itself. This time the machine reports an
  // error, so the state becomes error, with the machine's text after a fixed opening.
  machine = boot();
  machine->stopWithError("The guest exited with status 3.");
  loop->drain();
  EXPECT_EQ(status()["state"], "error");
  EXPECT_EQ(status()["error"], "TavrinOS stopped: The guest exited with status 3.");

  // A report from a machine that is no longer current is ignored.
  auto current = boot();
  machine->guestPowersOff();
  loop->drain();
  EXPECT_EQ(vm->state(), State::starting);
  EXPECT_EQ(vm->vm(), current);
}

TEST_F(VMControllerTest, AMachineErrorDuringAStopEndsThatStop) {
  auto machine = boot(std::nullopt);
  int completed = 0, timedOut = 0;
  vm->stop(
      true, 90, [&] { ++timedOut; }, [&] { ++completed; });
  machine->stopWithError("crashed");
  loop->drain();
  EXPECT_EQ(vm->state(), State::error);
  // A crash still counts as the end of the stop: the waiting caller gets its completion although
  // the state is error. The jump of 100 seconds then shows that the budget step no longer does
  // anything.
  EXPECT_EQ(completed, 1);
  loop->advance(100);
  EXPECT_EQ(machine->stopCalls, 0);
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(timedOut, 0);
}

TEST_F(VMControllerTest, RestartStopsThenStartsANewMachine) {
  // The guest takes 2 seconds to power off, and the new start follows within the same step of the
  // clock. The new machine is a separate object; the old one is not started again.
  auto first = boot(2);
  vm->restart();
  loop->advance(2);
  ASSERT_EQ(factory->made.size(), 2u);
  EXPECT_NE(factory->last(), first);
  EXPECT_EQ(vm->state(), State::starting);
}

TEST_F(VMControllerTest, PauseAndResume) {
  auto machine = boot();
  std::vector<bool> answers;
  vm->pause([&](bool ok) { answers.push_back(ok); });  // still starting
  EXPECT_EQ(machine->pauseCalls, 0);
  // The state is set by hand, because the machine alone leaves the controller at starting and a
  // pause is accepted only while running.
  vm->setState(State::running);
  vm->pause([&](bool ok) { answers.push_back(ok); });
  loop->drain();
  vm->resume([&](bool ok) { answers.push_back(ok); });
  loop->drain();
  vm->resume([&](bool ok) { answers.push_back(ok); });  // not paused
  // The refused calls are the first, made while starting, and the last, made when already running
  // again. Each call gets exactly one answer, so the list also shows their order.
  EXPECT_EQ(answers, (std::vector<bool>{false, true, true, false}));
  EXPECT_EQ(status()["state"], "running");

  // The script of the live machine is changed here; the factory's would only affect machines made
  // later.
  machine->script.pauseError = "busy";
  vm->pause([&](bool ok) { answers.push_back(ok); });
  loop->drain();
  EXPECT_FALSE(answers.back());
  EXPECT_NE(hostLog().find("pause failed: busy"), std::string::npos);
}

TEST_F(VMControllerTest, TheDiskWatchStopsTheGuestBelowOneGigabyte) {
  struct Case {
    std::optional<int64_t> free;
    bool stops;
  };
  // The watch acts strictly below 1,000,000,000 bytes. One byte less is enough to stop the guest,
  // though the log rounds it to 1.00 GB, and an unknown amount of free space does not stop it.
  const Case cases[] = {{999'999'999, true}, {1'000'000'000, false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    vm = HostWiring::makeController(ctx);
    // The boot needs plenty of space, because the check at start asks for 2 GB and would refuse
    // these amounts before the watch could see them.
    freeSpace = 50'000'000'000;
    auto machine = boot(1);
    vm->setState(State::running);
    freeSpace = c.free;
    loop->advance(30);
    if (!c.stops) {
      EXPECT_EQ(vm->state(), State::running);
      // The machine is stopped before the next case, so that it does not run on beside the next
      // controller on the shared loop.
      vm->stop(nullptr);
      loop->advance(1);
      continue;
    }
    EXPECT_EQ(vm->state(), State::stopping);
    EXPECT_NE(hostLog().find("only 1.00 GB free on this Mac; stopping TavrinOS to protect its disk"),
              std::string::npos);
    loop->advance(1);
    // The guest powers off cleanly after its one second, yet the end state is error and not
    // stopped, so that the reason stays in the status file.
    EXPECT_EQ(status()["state"], "error");
    EXPECT_EQ(status()["error"], "Stopped: this Mac is almost out of disk space.");
    loop->advance(90);
    EXPECT_EQ(loop->pendingTimers(), 0u) << "the watch ends at its first tick after the stop";
  }
}

TEST_F(VMControllerTest, StatusFileCarriesTheLoopbackClaim) {
  // The claim is written at once, even with no machine and before any start. It is not a change of
  // state, so the change hook is not called.
  vm->setLoopback("taken");
  EXPECT_EQ(status()["loopback"], "taken");
  EXPECT_EQ(status()["state"], "stopped");
  EXPECT_EQ(changes, 0);
}

TEST_F(VMControllerTest, StatusFileFollowsTheStateWhenTheDataHomeIsNotUtf8) {
  // A Linux path may hold any bytes; the file must not freeze at the first write.
  ::setenv("XDG_DATA_HOME", (home->path() / "data-\xff\xfe").c_str(), 1);
  // The image is installed after the variable is set so that it lands in the new data home, and
  // the controller is made again to find it there.
  installOS();
  vm = HostWiring::makeController(ctx);

  vm->setLoopback("bound");
  auto j = status();
  ASSERT_TRUE(j.is_object()) << "no status file";
  EXPECT_EQ(j["state"], "stopped");
  // Each byte that is not UTF-8 reads as U+FFFD.
  EXPECT_EQ(j["dataHome"], (home->path() / "data-\uFFFD\uFFFD/Tavrin MVP").string());
  // A later change of state and another claim must reach the file as well, not just the first
  // write.
  boot();
  EXPECT_EQ(status()["state"], "starting");
  vm->setLoopback("taken");
  EXPECT_EQ(status()["loopback"], "taken");
}

// A guest update payload is digested on a worker: the main loop keeps running meanwhile, the
// boot that follows gets the payload, and a stop during the digest means no boot at all.
TEST_F(VMControllerTest, StartDigestsTheGuestUpdatePayloadOffTheMainLoop) {
  for (const bool stopMeanwhile : {false, true}) {
    SCOPED_TRACE(stopMeanwhile ? "stopped during the digest" : "boots after the digest");
    makeController();
    std::promise<void> release;
    // The worker waits on this until the test lets go, which makes the digest last as long as
    // needed. A shared future can be copied into the callback; a plain one can only be moved.
    auto released = release.get_future().share();
    // The flag is set on the worker and read on the main thread, so it has to be atomic.
    std::atomic<bool> digested = false;
    const fs::path payload = home->path() / "Tavrin.app/Contents/Resources/GuestUpdate";
    links->needsDigest = [&] { return !digested; };
    links->payload = [&, released]() -> std::optional<fs::path> {
      released.wait();                           // as long as the digest takes
      std::optional<fs::path> result = payload;  // copied before the test may let go of payload
      digested = true;
      return result;
    };
    const size_t machinesBefore = factory->made.size();
    vm->start();
    EXPECT_EQ(vm->state(), State::starting);
    EXPECT_EQ(factory->made.size(), machinesBefore) << "no machine before the digest ends";
    bool ticked = false;
    // If the digest blocked the main loop, this timer could not run, because the worker is held
    // until the promise is fulfilled further down.
    loop->after(1, [&] { ticked = true; });
    loop->advance(1);
    EXPECT_TRUE(ticked) << "the main loop runs while the worker digests";
    vm->start();  // a second start waits for the same digest
    if (stopMeanwhile) {
      bool stopped = false;
      // No machine exists yet, so the stop completes at once and does not wait for the worker.
      vm->stop([&] { stopped = true; });
      EXPECT_TRUE(stopped);
      EXPECT_EQ(vm->state(), State::stopped);
    }
    // From here the worker can finish. Until this point both starts are waiting on it, or the stop
    // has already cancelled them.
    release.set_value();
    if (stopMeanwhile) {
      // Waiting for the worker to finish comes first; the extra second then gives its result time
      // to reach the main loop, where it must be dropped. Checking earlier could pass just because
      // nothing had arrived.
      ASSERT_TRUE(loop->runUntil([&] { return digested.load(); }));
      loop->advance(1);
      EXPECT_EQ(factory->made.size(), machinesBefore) << "a stopped start never boots";
      EXPECT_EQ(vm->state(), State::stopped);
      continue;
    }
    ASSERT_TRUE(loop->runUntil([&] { return factory->made.size() > machinesBefore; }));
    // Two starts were made during the digest, and exactly one machine comes of them.
    EXPECT_EQ(factory->made.size(), machinesBefore + 1);
    const auto& shares = factory->last()->configuration.directorySharingDevices;
    ASSERT_FALSE(shares.empty());
    // The payload is the last share in the list. It also adds the development flag to the kernel
    // command line, although no dev shell was asked for here.
    EXPECT_EQ(shares.back().directory, payload);
    EXPECT_NE(factory->last()->configuration.bootLoader.commandLine.find("tavrin.dev=1"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrin::test
