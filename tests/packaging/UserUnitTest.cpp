// The installed user unit under a real systemd user manager of the test's own: the host starts
// with the manager as at a login, comes back after a crash, stays down after each way it quits
// on purpose or refuses to start, and stops its guest cleanly before the unit ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "packaging/PackagingSupport.h"
#include "packaging/UserManager.h"
#include "platform/UniqueFd.h"
#include "support/HostUnderTest.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::Ran;

const std::string kUnitName = "tavrin-host.service";

class LoopbackUserUnit : public test::HostFixture {
 protected:
  void SetUp() override {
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
  }
  // The user's manager starts, as at a login, with the installed unit folder on its path.
  void login() {
    std::string whyNot;
    manager = test::UserManager::start(prefix / "lib/systemd/user", home->path(), whyNot);
    if (!manager) GTEST_SKIP() << whyNot;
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

}  // namespace
}  // namespace tavrin
