// The bundled host with "MachineBackend" "qemu": a real kernel with tavrin-guest as its init,
// reached through the host's vhost-user vsock. Readiness through the bridges, a quit that
// ends with the guest's own power-off, the control channel and the host link over real
// vsock, and no QEMU left when the host is killed. Skipped where QEMU or a kernel is missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/foundation/HttpClient.h"
#include "platform/foundation/Process.h"
#include "platform/virtualization/qemu/KvmProbe.h"
#include "support/HostUnderTest.h"
#include "support/TestEnv.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

bool qemuOrKernelMissing() {
  auto found = Process::output("/bin/sh", {"-c", "command -v qemu-system-x86_64 && ls /boot/vmlinuz-*"});
  return !found || found->status != 0;
}

// Gone, or a zombie nobody has reaped yet: either way it runs no more.
bool qemuEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, name, state;
  if (!(stat >> pidText >> name >> state)) return true;
  return state == "Z" || state == "X";
}

class LoopbackQemu : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    if (qemuOrKernelMissing()) GTEST_SKIP() << "qemu-system-x86_64 or a kernel in /boot is missing";
    ASSERT_NO_FATAL_FAILURE(makeHost("data", "1.0.0", {}, "qemu"));
  }

  pid_t qemuPid() { return host->machinePid(); }
};

TEST_F(LoopbackQemu, KillingTheHostLeavesNoQemu) {
  host->launch();
  ASSERT_TRUE(eventually([&] { return host->console().find("is up") != std::string::npos; }, 60))
      << host->log() << host->console();
  pid_t qemu = qemuPid();
  ASSERT_GT(qemu, 0);
  host->kill9();
  EXPECT_TRUE(eventually([&] { return qemuEnded(qemu); }, 20));
}

TEST_F(LoopbackQemu, BootsToRunningAnswersThroughTheBridgesAndQuitsWithTheGuestsPowerOff) {
  // A shared folder, which the guest mounts over 9p: its home page lists the Inbox.
  const fs::path shared = home->path() / "Shared Files";
  writeFile(shared / "Inbox/Hermes on this Mac.zip", "zip");
  writeFile(host->dataHome / "files-folder.json",
            nlohmann::json{{"explicit", true}, {"path", shared.string()}}.dump());
  host->launch();
  ASSERT_TRUE(host->waitForState("running", 60)) << host->log() << host->console();
  pid_t qemu = qemuPid();
  EXPECT_EQ(host->status().value("machine", ""), "qemu with software emulation") << host->status().dump();
  EXPECT_TRUE(host->logHas("machine: qemu with software emulation (no usable KVM: TAVRIN_QEMU_ACCEL is tcg)"))
      << host->log();
  HttpRequest get;
  get.timeout = 10;
  for (auto url : {"http://127.0.0.1:48023/tavrin/health", "http://127.0.0.1:48030/healthz"}) {
    get.url = url;
    auto answer = performHttp(get);
    EXPECT_EQ(answer.status, 200) << url << " " << answer.transport.message();
  }
  get.url = "http://127.0.0.1:48023/";
  auto page = performHttp(get);
  EXPECT_EQ(page.status, 200) << page.transport.message();
  EXPECT_NE(page.body.find("<title>TavrinOS</title>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("TavrinOS 1.0.0"), std::string::npos);
  EXPECT_NE(page.body.find("Hermes on this Mac.zip</span><span class=\"size\">3 bytes"), std::string::npos)
      << page.body;
  EXPECT_EQ(host->ctl({"post", "quit"}), 0);
  EXPECT_EQ(host->waitExit(60), 0) << host->log();
  EXPECT_EQ(host->state(), "stopped");
  EXPECT_TRUE(host->logHas("TavrinOS powered off")) << host->log();
  EXPECT_NE(host->console().find("reboot: Power down"), std::string::npos) << host->console();
  EXPECT_TRUE(eventually([&] { return qemuEnded(qemu); }, 20));
  EXPECT_EQ(host->guestState().value("bootCount", 0), 1) << "the guest kept its state on /dev/vda";
}

TEST_F(LoopbackQemu, TheControlChannelAndTheHostLinkGoOverRealVsock) {
  host->launch();
  ASSERT_TRUE(host->waitForState("running", 60)) << host->log() << host->console();
  // Host to guest: the control port; guest to host: the bring request on the host link.
  EXPECT_EQ(host->guestCommand("bring bring-nonsense"), "{\"error\":\"unknown\",\"ok\":false}\n");
  std::string status = host->guestCommand("update-status");
  EXPECT_FALSE(status.empty());
}

// The image make-image writes where a kernel is installed boots on either machine.
TEST_F(LoopbackQemu, TheSameImageBootsTheSimulatedMachine) {
  host->useMachine("simulated");
  host->launch();
  ASSERT_TRUE(host->waitForState("running", 30)) << host->log() << host->console();
  EXPECT_EQ(host->status().value("machine", ""), "simulated");
  EXPECT_TRUE(host->logHas("machine: simulated (MachineBackend is \"simulated\")")) << host->log();
  EXPECT_EQ(host->ctl({"post", "quit"}), 0);
  EXPECT_EQ(host->waitExit(30), 0) << host->log();
  EXPECT_EQ(host->guestState().value("bootCount", 0), 1);
}

// With no "MachineBackend" the host chooses: the real machine only where KVM can run it, which
// these machines cannot; the status file and the first lines of host.log say which.
TEST_F(LoopbackQemu, WithNoSettingTheMachineFollowsKvm) {
  const bool kvm = Qemu::decideAccelerator(Qemu::probeKvm()).accelerator == Qemu::Accelerator::kvm;
  host->useMachine("auto");
  host->launch();
  ASSERT_TRUE(host->waitForState("running", 60)) << host->log() << host->console();
  EXPECT_EQ(host->status().value("machine", ""), kvm ? "qemu with kvm" : "simulated")
      << host->status().dump();
  const std::string log = host->log();
  const auto launched = log.find("Tavrin Host launched");
  const auto said = log.find(kvm ? "machine: qemu with kvm" : "machine: simulated (no usable KVM: ");
  ASSERT_NE(said, std::string::npos) << log;
  EXPECT_LT(launched, said) << log;
  EXPECT_LT(std::count(log.begin(), log.begin() + static_cast<long>(said), '\n'), 12) << log;
  EXPECT_EQ(host->ctl({"post", "quit"}), 0);
  EXPECT_EQ(host->waitExit(60), 0) << host->log();
}

}  // namespace
}  // namespace tavrin::test
