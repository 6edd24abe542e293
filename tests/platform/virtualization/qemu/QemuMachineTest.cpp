// The qemu backend with a real kernel and tavrin-guest as its init: boot, the power button,
// pause, resume, forced stops, the cold shell on the console, a read-only 9p share, a guest
// that cannot boot, and nothing left behind. Skipped where QEMU or a kernel is missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "basics/TavrinShared.h"
#include "platform/virtualization/qemu/QemuMachine.h"
#include "protocol/ColdBootstrap.h"
#include "support/DataHome.h"
#include "support/HostProcess.h"
#include "support/StatusText.h"
#include "support/TestEnv.h"
#include "vm/VMController.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

struct QemuRecorder : VirtualMachineDelegate {
  void guestDidStop(VirtualMachine*) override { ++didStop; }
  void didStopWithError(VirtualMachine*, const std::string& e) override { errors.push_back(e); }
  int didStop = 0;
  std::vector<std::string> errors;
};

bool qemuProcessGone(pid_t pid) {
  return pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH);
}

// Why a real machine cannot run here, or empty.
std::string missingForQemu() {
  auto found = Process::output("/bin/sh", {"-c", "command -v qemu-system-x86_64 && ls /boot/vmlinuz-*"});
  if (!found || found->status != 0) return "qemu-system-x86_64 or a kernel in /boot is missing";
  return "";
}

class QemuMachineTest : public HomeFixture {
 protected:
  // The kernel and initrd are made once for the suite; each test gets a fresh disk.
  static void SetUpTestSuite() {
    if (!missingForQemu().empty()) return;
    images = new TempDir();
    made = makeImage(images->path() / "os", "qemu", "1.2.3", {}, 120);
  }
  static void TearDownTestSuite() {
    delete images;
    images = nullptr;
  }

  void SetUp() override {
    HomeFixture::SetUp();
    if (auto why = missingForQemu(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(made) << "tavrin-guest make-image --machine qemu failed";
    ASSERT_TRUE(makeImage(TavrinShared::osDir(), "simulated", "1.2.3", {"--memory-mib", "256"}));
    for (auto name : {"vmlinux", "initrd"}) {
      fs::remove(TavrinShared::osDir() / "boot" / name);
      fs::create_symlink(images->path() / "os/boot" / name, TavrinShared::osDir() / "boot" / name);
    }
    fs::create_directories(TavrinShared::logsDir());
    recorder = std::make_shared<QemuRecorder>();
  }
  void TearDown() override {
    const fs::path folder = machine ? machine->bootFolder() : fs::path();
    machine.reset();
    // The reaper (on the loop) ends the vsock device, then removes the boot folder: wait for
    // it, so nothing of this test is still logging when the next one (or the process's exit) begins.
    if (!folder.empty()) {
      EXPECT_TRUE(loop->runUntil([&] { return !fs::exists(folder); }, 20)) << folder;
    }
    HomeFixture::TearDown();
  }

  VirtualMachineConfiguration configuration() {
    VMController vm(ctx);
    auto made = vm.makeConfiguration();
    if (!made) throw std::runtime_error(made.message());
    return std::move(*made);
  }

  void start(const VirtualMachineConfiguration& configuration) {
    machine = std::make_shared<QemuMachine>(configuration, loop, ctx->work, "tavrin-vm-", accelerator());
    machine->setDelegate(recorder);
    std::optional<std::string> result = "pending";
    machine->start([&](Status e) { result = failureText(e); });
    ASSERT_TRUE(loop->runUntil([&] { return result != std::optional<std::string>("pending"); }, 60));
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(machine->state(), VirtualMachine::State::running);
  }

  // Boots and waits until the guest says it is up.
  void boot() {
    ASSERT_NO_FATAL_FAILURE(start(configuration()));
    // The loop serves the machine's vsock device, which QEMU waits for before the guest runs.
    ASSERT_TRUE(loop->runUntil([&] { return console().find("is up") != std::string::npos; }, 60))
        << console();
  }

  std::string console() { return readFile(TavrinShared::logsDir() / "console.log"); }

  static inline TempDir* images = nullptr;
  static inline bool made = false;
  std::shared_ptr<QemuRecorder> recorder;
  // This machine's KVM opens but cannot run a guest (nested): emulation unless the environment
  // says otherwise.
  static Qemu::AcceleratorChoice accelerator() {
    const char* forced = std::getenv("TAVRIN_QEMU_ACCEL");
    return Qemu::chooseAccelerator(std::string(forced && *forced ? forced : "tcg"));
  }
  std::shared_ptr<QemuMachine> machine;
};

TEST_F(QemuMachineTest, BootsAndPowersOffOnThePowerButton) {
  ASSERT_NO_FATAL_FAILURE(boot());
  pid_t pid = machine->pid();
  fs::path folder = machine->bootFolder();
  EXPECT_TRUE(fs::exists(folder / "qmp.sock"));
  std::string text = console();
  EXPECT_NE(text.find("Command line: console=hvc0 root=/dev/vda rw quiet"), std::string::npos) << text;
  EXPECT_NE(text.find("virtio_blk virtio1: [vda] /dev/vda"), std::string::npos) << text;
  EXPECT_NE(text.find("TavrinOS 1.2.3 is up"), std::string::npos) << text;

  EXPECT_TRUE(machine->requestStop().ok());
  ASSERT_TRUE(loop->runUntil([&] { return recorder->didStop + recorder->errors.size() > 0; }, 60))
      << console();
  EXPECT_EQ(recorder->didStop, 1);
  EXPECT_TRUE(recorder->errors.empty()) << recorder->errors.front();
  EXPECT_EQ(machine->state(), VirtualMachine::State::stopped);
  EXPECT_TRUE(loop->runUntil([&] { return qemuProcessGone(pid); }, 10));
  EXPECT_FALSE(fs::exists(folder)) << "the boot's folder goes with it";
  EXPECT_NE(console().find("reboot: Power down"), std::string::npos);
  // The guest kept its state in disk.img.
  std::ifstream in(TavrinShared::osDir() / "disk.img", std::ios::binary);
  std::string disk(200, '\0');
  in.read(disk.data(), 200);
  EXPECT_NE(disk.find("\"bootCount\":1"), std::string::npos) << disk;
}

TEST_F(QemuMachineTest, PausesResumesAndStopsByForce) {
  writeFile(TavrinShared::osDir() / "guest-scenario.json", R"({"ignorePowerOff":true})");
  ASSERT_NO_FATAL_FAILURE(boot());
  pid_t pid = machine->pid();
  std::vector<std::optional<std::string>> results;
  machine->pause([&](Status e) { results.push_back(failureText(e)); });
  EXPECT_EQ(machine->state(), VirtualMachine::State::pausing);
  ASSERT_TRUE(loop->runUntil([&] { return results.size() == 1; }, 20));
  EXPECT_EQ(machine->state(), VirtualMachine::State::paused);
  EXPECT_FALSE(machine->canPause());
  machine->resume([&](Status e) { results.push_back(failureText(e)); });
  ASSERT_TRUE(loop->runUntil([&] { return results.size() == 2; }, 20));
  EXPECT_EQ(results, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(machine->state(), VirtualMachine::State::running);

  std::optional<std::string> stopped = "pending";
  machine->stop([&](Status e) { stopped = failureText(e); });
  ASSERT_TRUE(loop->runUntil([&] { return stopped != std::optional<std::string>("pending"); }, 20));
  EXPECT_FALSE(stopped);
  EXPECT_EQ(machine->state(), VirtualMachine::State::stopped);
  EXPECT_EQ(recorder->didStop, 0) << "a forced stop reports only through its completion";
  EXPECT_TRUE(recorder->errors.empty());
  EXPECT_TRUE(loop->runUntil([&] { return qemuProcessGone(pid); }, 10));
}

// The maintenance boot: the prompt on hvc0, the command typed on the console, and the
// read-only payload share over 9p.
TEST_F(QemuMachineTest, TheColdShellReadsItsCommandOnTheConsole) {
  TempDir payload;
  writeFile(payload / "source/next/guest/cold-bootstrap.py", "# bootstrap\n");
  auto c = configuration();
  c.bootLoader.commandLine = "console=hvc0 root=/dev/vda rw init=/bin/sh tavrin.dev=1 tavrin.cold=tok-1";
  c.directorySharingDevices.push_back({"tavrin-update", payload.path(), true});
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  c.serialPorts.front().reading = std::make_shared<FileHandle>(pipe[0]);
  ASSERT_NO_FATAL_FAILURE(start(c));
  ASSERT_TRUE(loop->runUntil(
      [&] { return console().find(std::string(ColdBootstrap::prompt)) != std::string::npos; }, 60))
      << console();
  std::string command(ColdBootstrap::command);
  ASSERT_EQ(::write(pipe[1], command.data(), command.size()), static_cast<ssize_t>(command.size()));
  EXPECT_TRUE(loop->runUntil(
      [&] { return console().find("cold-bootstrap: developer shell ready") != std::string::npos; }, 30))
      << console();
  EXPECT_NE(console().find("cold-bootstrap: init with transaction tok-1"), std::string::npos);
  ::close(pipe[1]);
}

TEST_F(QemuMachineTest, FailuresGiveTheirReasons) {
  struct Case {
    const char* name;
    std::function<void(VirtualMachineConfiguration&)> change;
    bool starts;        // false: the start itself fails
    std::string error;  // the start of the reported error
  };
  const std::vector<Case> cases = {
      // The guest finds no state on its disk: it panics and the machine resets.
      {"a disk without the guest's state",
       [](VirtualMachineConfiguration&) {
         std::ofstream(TavrinShared::osDir() / "disk.img", std::ios::binary | std::ios::in)
             << std::string(512, 0);
       },
       true, "The guest reset the machine."},
      // QEMU's own words reach the caller.
      {"a kernel QEMU cannot load",
       [](VirtualMachineConfiguration& c) {
         c.bootLoader.kernelURL = TavrinShared::osDir() / "manifest.json";
       },
       false, "QEMU did not start: qemu: linux kernel too old"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    recorder = std::make_shared<QemuRecorder>();
    auto c = configuration();
    test.change(c);
    machine = std::make_shared<QemuMachine>(c, loop, ctx->work, "tavrin-vm-", accelerator());
    machine->setDelegate(recorder);
    std::optional<std::string> started = "pending";
    machine->start([&](Status e) { started = failureText(e); });
    ASSERT_TRUE(loop->runUntil([&] { return started != std::optional<std::string>("pending"); }, 60));
    if (!test.starts) {
      ASSERT_TRUE(started);
      EXPECT_EQ(started->rfind(test.error, 0), 0u) << *started;
      EXPECT_EQ(machine->state(), VirtualMachine::State::stopped);
      continue;
    }
    ASSERT_FALSE(started) << *started;
    ASSERT_TRUE(loop->runUntil([&] { return recorder->didStop + recorder->errors.size() > 0; }, 60))
        << console();
    ASSERT_EQ(recorder->errors.size(), 1u);
    EXPECT_EQ(recorder->errors[0].rfind(test.error, 0), 0u) << recorder->errors[0];
    EXPECT_EQ(machine->state(), VirtualMachine::State::error);
  }
}

// QEMU runs before its start completes (it waits for the control connection): a stop then
// ends it, and both completions say so.
TEST_F(QemuMachineTest, AStopWhileStartingEndsQemu) {
  machine = std::make_shared<QemuMachine>(configuration(), loop, ctx->work, "tavrin-vm-", accelerator());
  machine->setDelegate(recorder);
  std::optional<std::string> started = "pending", stopped = "pending";
  machine->start([&](Status e) { started = failureText(e); });
  EXPECT_EQ(machine->state(), VirtualMachine::State::starting);
  pid_t pid = machine->pid();
  machine->stop([&](Status e) { stopped = failureText(e); });
  ASSERT_TRUE(loop->runUntil([&] { return stopped != std::optional<std::string>("pending"); }, 20));
  EXPECT_FALSE(stopped);
  EXPECT_EQ(started, std::optional<std::string>("The virtual machine was stopped while it started."));
  EXPECT_EQ(machine->state(), VirtualMachine::State::stopped);
  EXPECT_TRUE(qemuProcessGone(pid));
  EXPECT_EQ(recorder->didStop + recorder->errors.size(), 0u);
}

// A guest that never reaches its console (here: no init to run) fails its start once the boot
// watch's limit has passed, and QEMU is ended.
TEST_F(QemuMachineTest, AGuestSilentPastTheLimitFailsItsStart) {
  auto c = configuration();
  c.bootLoader.commandLine = "console=hvc0 root=/dev/vda rw quiet rdinit=/no-such-init";
  machine = std::make_shared<QemuMachine>(c, loop, ctx->work, "tavrin-vm-", accelerator());
  machine->setDelegate(recorder);
  std::optional<std::string> started = "pending";
  machine->start([&](Status e) { started = failureText(e); });
  pid_t pid = machine->pid();
  loop->advance(29.9);
  EXPECT_EQ(started, std::optional<std::string>("pending"));
  EXPECT_EQ(machine->state(), VirtualMachine::State::starting);
  loop->advance(0.1);
  ASSERT_TRUE(loop->runUntil([&] { return started != std::optional<std::string>("pending"); }, 20));
  EXPECT_EQ(started,
            std::optional<std::string>("The guest printed nothing on its console and did not start its "
                                       "vsock device within 30 seconds."));
  EXPECT_EQ(machine->state(), VirtualMachine::State::stopped);
  EXPECT_TRUE(loop->runUntil([&] { return qemuProcessGone(pid); }, 10));
  EXPECT_EQ(recorder->didStop + recorder->errors.size(), 0u);
}

TEST_F(QemuMachineTest, LettingGoOfARunningMachineEndsQemu) {
  ASSERT_NO_FATAL_FAILURE(boot());
  pid_t pid = machine->pid();
  fs::path folder = machine->bootFolder();
  machine.reset();
  EXPECT_TRUE(loop->runUntil([&] { return qemuProcessGone(pid) && !fs::exists(folder); }, 20));
  EXPECT_EQ(recorder->didStop, 0);
}

}  // namespace
}  // namespace tavrin::test
