// The simulated backend with the real tavrin-guest: boot, vsock both ways, the power
// button, forced stops, pause, and nothing left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "basics/TavrinShared.h"
#include "platform/virtualization/simulated/SimulatedMachine.h"
#include "protocol/HybridVsock.h"
#include "support/DataHome.h"
#include "support/HostProcess.h"
#include "support/StatusText.h"
#include "support/TestEnv.h"
#include "vm/VMController.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// Stands in for the app on both of the machine's callback interfaces and only takes notes. Tests
// spin the loop until a count or list here changes, then compare. Nothing is locked, so the
// callbacks have to arrive on the thread that runs the loop.
struct Recorder : VirtualMachineDelegate, VirtioSocketListenerDelegate {
  void guestDidStop(VirtualMachine*) override { ++didStop; }
  void didStopWithError(VirtualMachine*, const std::string& e) override { errors.push_back(e); }
  bool shouldAcceptNewConnection(std::shared_ptr<VirtioSocketConnection> c) override {
    // Keeping the shared pointer holds the connection open past this callback, so a test can still
    // ask for its port.
    accepted.push_back(c);
    return true;
  }
  int didStop = 0;
  std::vector<std::string> errors;
  std::vector<std::shared_ptr<VirtioSocketConnection>> accepted;
};

// Signal 0 delivers nothing and only asks whether the pid exists. A zombie still answers, so ESRCH
// means the child has ended and has been reaped too; EPERM counts as still there. The test for pid
// <= 0 comes first because kill() would take such a value as a process group.
bool processGone(pid_t pid) {
  return pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH);
}

class SimulatedMachineTest : public HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    ASSERT_TRUE(makeImage(TavrinShared::osDir(), "simulated", "1.2.3"));
    fs::create_directories(TavrinShared::logsDir());
    recorder = std::make_shared<Recorder>();
  }
  void TearDown() override {
    // Fixture members are destroyed only after TearDown, so without this reset the machine would
    // outlive the base fixture's cleanup.
    machine.reset();
    HomeFixture::TearDown();
  }

  // Boots a machine and waits until its control port answers.
  void boot() {
    // The wait at the end is for "is up" in the console log; no connection to the control port is
    // made here.
    VMController vm(ctx);
    auto configuration = vm.makeConfiguration();
    ASSERT_TRUE(configuration) << configuration.message();
    machine = std::make_shared<SimulatedMachine>(*configuration, loop, guest, "tavrin-vm-");
    // Delegate and listener are in place before start(), so no early callback or guest connection
    // can be missed.
    machine->setDelegate(recorder);
    machine->socketDevices().at(0)->setSocketListener(recorder, 9101);
    // Success is reported as nullopt, so "not answered yet" needs a text of its own for the loop
    // to wait on.
    std::optional<std::string> result = "pending";
    machine->start([&](Status e) { result = failureText(e); });
    ASSERT_TRUE(loop->runUntil([&] { return result != std::optional<std::string>("pending"); }));
    ASSERT_FALSE(result) << *result;
    ASSERT_TRUE(eventually([&] { return console().find("is up") != std::string::npos; }, 20)) << console();
  }

  // Turns the callback style connect into a blocking call by running the loop until the completion
  // has fired. A refused port gives a null pointer with the reason in error; a success resets
  // error to nullopt.
  std::shared_ptr<VirtioSocketConnection> connect(uint32_t port,
                                                  std::optional<std::string>* error = nullptr) {
    bool done = false;
    std::shared_ptr<VirtioSocketConnection> out;
    machine->socketDevices().at(0)->connect(port, [&](Result<std::shared_ptr<VirtioSocketConnection>> c) {
      out = c ? *c : nullptr;
      if (error) *error = c ? std::nullopt : std::optional<std::string>(c.message());
      done = true;
    });
    EXPECT_TRUE(loop->runUntil([&] { return done; }));
    return out;
  }

  // Read afresh on each call, so a condition that polls it sees lines the guest has added since.
  std::string console() { return readFile(TavrinShared::logsDir() / "console.log"); }

  std::shared_ptr<Recorder> recorder;
  const fs::path guest = binDir() / "tavrin-guest";
  std::shared_ptr<SimulatedMachine> machine;
};

TEST_F(SimulatedMachineTest, BootsAndPowersOffOnItsControlPort) {
  boot();
  // Pid and folder are noted while the guest runs, because the checks after the power off need the
  // old values.
  pid_t pid = machine->pid();
  fs::path folder = machine->vsockFolder();
  EXPECT_TRUE(fs::exists(folder / "vsock.sock"));
  // This second socket belongs to the listener that boot() set on port 9101; the guest reaches the
  // host through it.
  EXPECT_TRUE(fs::exists(folder / "vsock.sock_9101"));
  std::string text = console();
  EXPECT_NE(text.find("Command line: console=hvc0"), std::string::npos) << text;
  EXPECT_NE(text.find(" CPUs"), std::string::npos);
  EXPECT_NE(text.find("Memory: 4096MiB"), std::string::npos);
  EXPECT_NE(text.find("MAC "), std::string::npos);

  std::optional<std::string> error;
  EXPECT_FALSE(connect(12345, &error)) << "a port the guest does not serve is refused";
  EXPECT_TRUE(error);

  auto control = connect(9100);
  ASSERT_TRUE(control);
  // Nine bytes are the eight letters and the newline. MSG_NOSIGNAL turns a closed peer into a
  // failed send instead of a SIGPIPE that would end the whole test run.
  ASSERT_EQ(::send(control->fileDescriptor(), "poweroff\n", 9, MSG_NOSIGNAL), 9);
  ASSERT_TRUE(loop->runUntil([&] { return recorder->didStop == 1; }, 20));
  EXPECT_EQ(machine->state(), VirtualMachine::State::stopped);
  EXPECT_TRUE(recorder->errors.empty());
  EXPECT_TRUE(processGone(pid));
  EXPECT_FALSE(fs::exists(folder)) << "the vsock folder goes with the boot";
  EXPECT_NE(console().find("reboot: Power down"), std::string::npos);
}

TEST_F(SimulatedMachineTest, ThePowerButtonAndTheGuestsLinkToTheHost) {
  boot();
  // The guest side of the host link: a plain connection to vsock.sock_9101.
  auto fd = HybridVsock::connectUnix(HybridVsock::hostSocket(machine->vsockFolder(), 9101));
  ASSERT_TRUE(fd) << fd.message();
  // The connection above is complete for the client at once, but the listener hears of it only
  // when the loop runs.
  ASSERT_TRUE(loop->runUntil([&] { return recorder->accepted.size() == 1; }));
  EXPECT_EQ(recorder->accepted[0]->destinationPort(), 9101u);
  fd->reset();

  // An ok here says only that the request went out; the stop itself arrives later through
  // guestDidStop.
  EXPECT_TRUE(machine->requestStop().ok());
  ASSERT_TRUE(loop->runUntil([&] { return recorder->didStop == 1; }, 20));
}

TEST_F(SimulatedMachineTest, AGuestThatIgnoresThePowerButtonIsStoppedByForce) {
  // The scenario has to be on disk before boot() starts the guest.
  writeFile(TavrinShared::osDir() / "guest-scenario.json", R"({"ignorePowerOff":true})");
  boot();
  pid_t pid = machine->pid();
  EXPECT_TRUE(machine->requestStop().ok());
  // Waiting for the guest's own line makes sure it has handled the button before the pause below
  // can freeze it.
  EXPECT_TRUE(
      eventually([&] { return console().find("power button pressed: ignored") != std::string::npos; }));
  // Pause and resume freeze the guest without stopping it.
  std::vector<std::optional<std::string>> results;
  machine->pause([&](Status e) { results.push_back(failureText(e)); });
  ASSERT_TRUE(loop->runUntil([&] { return results.size() == 1; }));
  EXPECT_EQ(machine->state(), VirtualMachine::State::paused);
  machine->resume([&](Status e) { results.push_back(failureText(e)); });
  ASSERT_TRUE(loop->runUntil([&] { return results.size() == 2; }));
  EXPECT_EQ(results, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));

  std::optional<std::string> stopped = "pending";
  machine->stop([&](Status e) { stopped = failureText(e); });
  ASSERT_TRUE(loop->runUntil([&] { return stopped != std::optional<std::string>("pending"); }, 20));
  EXPECT_FALSE(stopped);
  EXPECT_EQ(recorder->didStop, 0) << "a forced stop reports only through its completion";
  EXPECT_TRUE(recorder->errors.empty());
  EXPECT_TRUE(processGone(pid));
}

TEST_F(SimulatedMachineTest, AGuestWithoutItsKernelStopsWithAnError) {
  VMController vm(ctx);
  auto configuration = vm.makeConfiguration();
  ASSERT_TRUE(configuration) << configuration.message();
  // The kernel goes only after makeConfiguration() has succeeded, so the failure happens inside
  // the guest and not while the configuration is checked.
  fs::remove(TavrinShared::osDir() / "boot/vmlinux");
  machine = std::make_shared<SimulatedMachine>(*configuration, loop, guest, "tavrin-vm-");
  machine->setDelegate(recorder);
  // The completion is ignored because the failure tested here is the one the delegate hears after
  // the guest exits.
  machine->start([](auto) {});
  ASSERT_TRUE(loop->runUntil([&] { return !recorder->errors.empty(); }, 20));
  EXPECT_EQ(recorder->errors[0], "The guest exited with status 1.");
  EXPECT_EQ(machine->state(), VirtualMachine::State::error);
  EXPECT_NE(console().find("Kernel panic - not syncing: cannot load kernel"), std::string::npos) << console();
}

TEST_F(SimulatedMachineTest, LettingGoOfARunningMachineEndsItsGuest) {
  boot();
  pid_t pid = machine->pid();
  fs::path folder = machine->vsockFolder();
  machine.reset();
  // The loop reaps the guest.
  EXPECT_TRUE(loop->runUntil([&] { return processGone(pid) && !fs::exists(folder); }, 20));
  // Dropping the machine is not a guest stop, so the delegate's count stays at zero.
  EXPECT_EQ(recorder->didStop, 0);
}

TEST_F(SimulatedMachineTest, TheDiskStateSurvivesBoots) {
  // Each boot() builds a new machine over the same home and disk.img, while the recorder is
  // shared. Its count therefore runs on: 1 after the first round, 2 after the second.
  for (int i = 0; i < 2; ++i) {
    boot();
    EXPECT_TRUE(machine->requestStop().ok());
    ASSERT_TRUE(loop->runUntil([&] { return recorder->didStop == i + 1; }, 20));
  }
  // The header region of disk.img holds the guest's own record of its boots.
  std::ifstream in(TavrinShared::osDir() / "disk.img", std::ios::binary);
  // The string is sized up front and searched whole, so zero bytes in the header do not cut the
  // search short.
  std::string disk(200, '\0');
  in.read(disk.data(), 200);
  EXPECT_NE(disk.find("\"bootCount\":2"), std::string::npos);
  EXPECT_NE(disk.find("\"version\":\"1.2.3\""), std::string::npos);
}

}  // namespace
}  // namespace tavrin::test
