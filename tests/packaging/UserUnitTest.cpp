// The installed user unit under a real systemd user manager of the test's own: the host starts
// with the manager as at a login, comes back after a crash, stays down after each way it quits
// on purpose or refuses to start, stops its guest cleanly before the unit ends, stays down for
// a user who disabled it, and does all it does for a user inside the unit's sandbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/UniqueFd.h"
#include "basics/TavrinShared.h"
#include "bring/BringTestSupport.h"
#include "packaging/PackagingSupport.h"
#include "packaging/UserManager.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/UserDefaults.h"
#include "support/HostUnderTest.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::Ran;
using test::readFile;

const std::string kUnitName = "tavrin-host.service";

class LoopbackUserUnit : public test::HostFixture {
 protected:
  void SetUp() override {
    // The unit's private /tmp would hide a home there: the test's home, with the install and the
    // data home in it, goes where the host can see it, in a short path for its sockets.
    const char* tmp = std::getenv("TMPDIR");
    if (tmp) savedTmpdir = tmp;
    ::setenv("TMPDIR", "/dev/shm", 1);
    HostFixture::SetUp();
    prefix = home->path() / "prefix";
    Ran r = test::installBuild(prefix, home->path());
    ASSERT_EQ(r.status, 0) << r.output;
    // The default data home: the unit's host is started without arguments.
    ASSERT_NO_FATAL_FAILURE(makeHost(".local/share/Tavrin MVP"));
  }
  void TearDown() override {
    if (manager) {
      manager->systemctl({"stop", kUnitName}, 120);
      manager.reset();
    }
    HostFixture::TearDown();
    if (savedTmpdir)
      ::setenv("TMPDIR", savedTmpdir->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  // The user's manager starts, as at a login, with the installed unit folder on its path.
  void login() {
    std::string whyNot;
    manager = test::UserManager::start(prefix / "lib/systemd/user", home->path(), whyNot);
    if (!manager) GTEST_SKIP() << whyNot;
  }
  // The manager ends, as at the last logout, with the host it runs.
  void logout() {
    ASSERT_EQ(manager->systemctl({"stop", kUnitName}, 120).status, 0);
    manager.reset();
  }
  std::string unit(const std::string& property) { return manager->property(kUnitName, property); }
  pid_t mainPid() { return std::stoi("0" + unit("MainPID")); }
  // The unit's main process is a host whose guest is running.
  bool runningHost(pid_t* pid = nullptr) {
    pid_t main = mainPid();
    if (pid) *pid = main;
    auto status = host->status();
    return main > 0 && host->state() == "running" && status.value("pid", 0) == main;
  }
  // Ended for good: no restart scheduled ("auto-restart" otherwise) and none made.
  void expectDownForGood(const std::string& result = "success") {
    EXPECT_EQ(unit("SubState"), result == "success" ? "dead" : "failed");
    EXPECT_EQ(unit("Result"), result);
    EXPECT_EQ(unit("NRestarts"), "0");
  }
  std::string diagnostics() { return host->log() + manager->log(); }

  fs::path prefix;
  std::unique_ptr<test::UserManager> manager;
  std::optional<std::string> savedTmpdir;
};

TEST_F(LoopbackUserUnit, StartsAtLoginAndComesBackAfterAKill9) {
  ASSERT_NO_FATAL_FAILURE(login());
  if (IsSkipped()) return;
  pid_t first = 0;
  ASSERT_TRUE(eventually([&] { return runningHost(&first); }, 60)) << diagnostics();

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  pid_t second = 0;
  ASSERT_TRUE(eventually([&] { return runningHost(&second) && second != first; }, 60)) << diagnostics();
  EXPECT_EQ(unit("NRestarts"), "1");
  EXPECT_EQ(unit("ActiveState"), "active");
}

TEST_F(LoopbackUserUnit, QuitEndsTheUnitWithoutARestart) {
  ASSERT_NO_FATAL_FAILURE(login());
  if (IsSkipped()) return;
  ASSERT_TRUE(eventually([&] { return runningHost(); }, 60)) << diagnostics();
  EXPECT_EQ(host->ctl({"post", "quit"}), 0);
  ASSERT_TRUE(eventually([&] { return unit("ActiveState") == "inactive"; }, 60)) << diagnostics();
  expectDownForGood();
  EXPECT_EQ(unit("ExecMainStatus"), "0");
  EXPECT_TRUE(host->logHas("TavrinOS powered off")) << diagnostics();
}

TEST_F(LoopbackUserUnit, StopPowersTheGuestOffBeforeTheUnitEnds) {
  ASSERT_NO_FATAL_FAILURE(login());
  if (IsSkipped()) return;
  ASSERT_TRUE(eventually([&] { return runningHost(); }, 60)) << diagnostics();
  // systemctl returns once the unit has ended: the line must be there by then.
  Ran stop = manager->systemctl({"stop", kUnitName}, 120);
  ASSERT_EQ(stop.status, 0) << stop.output;
  EXPECT_TRUE(host->logHas("TavrinOS powered off")) << diagnostics();
  EXPECT_FALSE(host->logHas("forcing stop")) << diagnostics();
  EXPECT_EQ(host->state(), "stopped");
  EXPECT_EQ(unit("ActiveState"), "inactive");
  expectDownForGood();
}

// The eraser a reset leaves behind runs in the unit's group of processes after the host has
// quit: the unit must end without taking it along.
TEST_F(LoopbackUserUnit, ResetQuitsForGoodAndItsEraserOutlivesTheHost) {
  ASSERT_NO_FATAL_FAILURE(login());
  if (IsSkipped()) return;
  ASSERT_TRUE(eventually([&] { return runningHost(); }, 60)) << diagnostics();
  EXPECT_EQ(host->ctl({"post", "reset"}), 0);
  ASSERT_TRUE(eventually([&] { return unit("ActiveState") == "inactive"; }, 60)) << diagnostics();
  EXPECT_TRUE(eventually([&] { return !fs::exists(dataHome); }, 20)) << "the eraser did not finish";
  expectDownForGood();
}

TEST_F(LoopbackUserUnit, AHostThatRefusesToStartIsNotRestarted) {
  // Another process owns the disk.
  UniqueFd lock(::open((dataHome / "os/disk-owner.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  ASSERT_NO_FATAL_FAILURE(login());
  if (IsSkipped()) return;
  ASSERT_TRUE(eventually([&] { return unit("ActiveState") == "failed"; }, 60)) << diagnostics();
  EXPECT_EQ(unit("ExecMainStatus"), "1");
  expectDownForGood("exit-code");
  EXPECT_TRUE(host->logHas("Another process owns this Tavrin disk")) << diagnostics();
}

TEST_F(LoopbackUserUnit, AUserWhoDisablesItKeepsItDownAtTheNextLogin) {
  ASSERT_NO_FATAL_FAILURE(login());
  if (IsSkipped()) return;
  ASSERT_TRUE(eventually([&] { return runningHost(); }, 60)) << diagnostics();
  // Enabled in the user's own configuration, where the user's choice is made.
  const fs::path link = home->path() / ".config/systemd/user/default.target.wants" / kUnitName;
  EXPECT_TRUE(fs::is_symlink(link)) << diagnostics();
  EXPECT_EQ(unit("UnitFileState"), "enabled");
  Ran disable = manager->systemctl({"disable", kUnitName});
  ASSERT_EQ(disable.status, 0) << disable.output;
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  ASSERT_NO_FATAL_FAILURE(logout());

  ASSERT_NO_FATAL_FAILURE(login());
  // The one-shot that enables it has run for this user before, and stays out of the way.
  ASSERT_TRUE(eventually([&] { return unit("SubState") == "dead"; }, 10)) << diagnostics();
  EXPECT_TRUE(eventually(
      [&] { return manager->property("tavrin-host-enable.service", "ConditionResult") == "no"; }, 10))
      << diagnostics();
  EXPECT_EQ(unit("ActiveState"), "inactive");
  EXPECT_EQ(unit("UnitFileState"), "disabled");
  EXPECT_EQ(mainPid(), 0);
}

bool qemuOrKernelMissing() {
  auto found = Process::output("/bin/sh", {"-c", "command -v qemu-system-x86_64 && ls /boot/vmlinuz-*"});
  return !found || found->status != 0;
}

// Everything the host does for a user, in each machine, with the unit's sandbox in force.
struct SandboxCase {
  std::string machine;
  bool failedInstall;  // the simulated guest can be told to fail; the real one installs
};

void PrintTo(const SandboxCase& c, std::ostream* os) {
  *os << c.machine;
}

class LoopbackUserUnitSandbox : public LoopbackUserUnit, public ::testing::WithParamInterface<SandboxCase> {};

TEST_P(LoopbackUserUnitSandbox, BootsOpensALinkBringsUpdatesAndResetsInsideTheSandbox) {
  const SandboxCase& c = GetParam();
  if (c.machine == "qemu" && qemuOrKernelMissing())
    GTEST_SKIP() << "qemu-system-x86_64 or a kernel is missing";
  host->useMachine(c.machine);
  fs::remove_all(dataHome / "os");
  ASSERT_TRUE(host->makeImage("1.0.0", {"--offer", "2.0.0"})) << readFile(home->path() / "make-image.out");
  if (c.failedInstall)
    test::writeFile(dataHome / "os/guest-scenario.json",
                    R"({"installSeconds":1,"installOutcome":{"failureReason":"disk full"}})");
  ASSERT_TRUE(UserDefaults::set(TavrinShared::hostBundleID, "MachineBackend", c.machine).ok());
  // A shared folder and an agent's data to bring; a link handler that records what it opens.
  const fs::path shared = home->path() / "Shared Files";
  fs::create_directories(shared);
  test::writeFile(dataHome / "files-folder.json",
                  nlohmann::json{{"explicit", true}, {"path", shared.string()}}.dump());
  test::bring::smallHermes(home->path());
  const fs::path bin = home->path() / "bin", opened = home->path() / "opened.txt";
  fs::create_directories(bin);
  test::writeFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // The user's own settings for the units of the manager, as environment.d gives them.
  const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
  std::string environment = "PATH=" + bin.string() + ":" + path + "\n";
  test::writeFile(home->path() / ".config/environment.d/50-test.conf", environment);

  ASSERT_NO_FATAL_FAILURE(login());
  if (IsSkipped()) return;
  ASSERT_TRUE(eventually([&] { return runningHost(); }, 90)) << diagnostics() << host->console();
  if (c.machine == "qemu") {
    // The KVM device opens and answers inside the sandbox (this processor may still lack what a
    // guest needs), and the guest's memory is shared with the host's vhost-user device.
    EXPECT_EQ(host->status().value("machine", "").rfind("qemu with ", 0), 0u) << host->status().dump();
    if (fs::exists("/dev/kvm")) {
      for (const char* refused : {"/dev/kvm does not open", "KVM_GET_API_VERSION", "KVM_CREATE_VM fails"})
        EXPECT_FALSE(host->logHas(refused)) << diagnostics();
    }
    const std::string main = std::to_string(mainPid());
    const std::string qemu =
        std::to_string(std::stoi("0" + readFile("/proc/" + main + "/task/" + main + "/children")));
    EXPECT_NE(readFile("/proc/" + qemu + "/cmdline").find("memory-backend-memfd"), std::string::npos);
    EXPECT_NE(readFile("/proc/" + qemu + "/cmdline").find("vhost-user-vsock"), std::string::npos);
  }

  // A link the guest asks for opens, outside the sandbox.
  Ran link = test::run({(test::binDir() / "tavrin-guest").string(), "host-link", "--vsock",
                        host->vsockDir().string(), "open-url https://tavrin.example/welcome"},
                       home->path());
  EXPECT_EQ(link.output, "opened\n");
  EXPECT_TRUE(eventually([&] { return readFile(opened) == "https://tavrin.example/welcome\n"; }, 20))
      << diagnostics();

  // A bring packs with sqlite3 and zip into the shared folder.
  EXPECT_NE(host->guestCommand("bring bring-scan").find("\"hermes\""), std::string::npos) << diagnostics();
  EXPECT_EQ(host->guestCommand("bring bring-pack hermes"), "{\"ok\":true,\"state\":\"packing\"}\n");
  EXPECT_TRUE(eventually([&] { return fs::exists(shared / "Inbox/Hermes on this Mac.zip"); }, 60))
      << diagnostics();
  EXPECT_EQ(test::bring::zipMember(shared / "Inbox/Hermes on this Mac.zip", "memories/notes.md"),
            "remember the milk\n");

  // An OS update copies the disk first, and puts the copy back when the install fails.
  EXPECT_EQ(host->guestCommand("update-request 2.0.0"), "{\"ok\":true}\n");
  ASSERT_TRUE(eventually([&] { return host->logHas("TavrinOS update finished: ") && runningHost(); }, 100))
      << diagnostics();
  EXPECT_TRUE(
      host->logHas(c.failedInstall ? "TavrinOS update: copy put back" : "TavrinOS update finished: ok"))
      << diagnostics();
  if (!c.failedInstall) {
    EXPECT_TRUE(fs::exists(dataHome / "os-updates/disk-before-update.img"));
  }

  // The unit's exposure, as the user's manager rates it.
  if (test::haveProgram("systemd-analyze")) {
    Ran security = test::run({"systemd-analyze", "--user", "security", kUnitName}, home->path());
    const std::string overall = "Overall exposure level for " + kUnitName + ": ";
    auto at = security.output.find(overall);
    ASSERT_NE(at, std::string::npos) << security.output;
    EXPECT_LE(std::stod(security.output.substr(at + overall.size())), 5.0) << security.output;
  }

  // A reset erases, its eraser outliving the host.
  EXPECT_EQ(host->ctl({"post", "reset"}), 0);
  ASSERT_TRUE(eventually([&] { return unit("ActiveState") == "inactive"; }, 90)) << diagnostics();
  EXPECT_TRUE(eventually([&] { return !fs::exists(dataHome); }, 20)) << "the eraser did not finish";
}

INSTANTIATE_TEST_SUITE_P(EachMachine, LoopbackUserUnitSandbox,
                         ::testing::Values(SandboxCase{"simulated", true}, SandboxCase{"qemu", false}),
                         [](const auto& info) { return info.param.machine; });

}  // namespace
}  // namespace tavrin
