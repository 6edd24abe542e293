// tavrin-guest's maintenance shell, typed at directly: only the exact command runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "guestupdate/ReleaseBundle.h"
#include "support/HostProcess.h"
#include "support/TestEnv.h"
#include "vm/ColdBootstrapSerial.h"

extern char** environ;

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

class ColdShellGuest : public HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    os = home->path() / "os";
    ChildProcess make(binDir() / "tavrin-guest", {"make-image", os.string(), "--version", "0.3.9"});
    ASSERT_EQ(make.waitExit(20), 0);
    bundle = std::make_unique<ReleaseBundle>(home->path() / "Tavrin.app");
    bundle->write();
  }
  void TearDown() override {
    if (input >= 0) ::close(input);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    HomeFixture::TearDown();
  }

  // Boots the guest with its console input on a pipe the test writes and its console in a file.
  void boot(bool withPayload) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    input = fds[1];
    std::vector<std::string> args = {
        (binDir() / "tavrin-guest").string(),
        "boot",
        "--kernel",
        (os / "boot/vmlinux").string(),
        "--initrd",
        (os / "boot/initrd").string(),
        "--disk",
        (os / "disk.img").string(),
        "--cmdline",
        "console=hvc0 root=/dev/vda rw init=/bin/sh tavrin.dev=1 tavrin.cold=T-1"};
    if (withPayload) {
      args.push_back("--share-ro");
      args.push_back("tavrin-update=" + bundle->payload().string());
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, (home->path() / "console.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
  }
  void type(const std::string& text) {
    ASSERT_EQ(::write(input, text.data(), text.size()), (ssize_t)text.size());
  }
  std::string console() { return readFile(home->path() / "console.log"); }
  bool consoleHas(const std::string& s) {
    return eventually([&] { return console().find(s) != std::string::npos; }, 10);
  }
  std::string diskHeader() {
    std::ifstream in(os / "disk.img", std::ios::binary);
    std::string head(65536, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    return head;
  }

  fs::path os;
  std::unique_ptr<ReleaseBundle> bundle;
  int input = -1;
  pid_t pid = -1;
};

TEST_F(ColdShellGuest, OtherInputIsEchoedAndOnlyTheCommandRuns) {
  boot(true);
  ASSERT_TRUE(consoleHas(ColdBootstrapSerial::prompt));
  const std::string almost =
      ColdBootstrapSerial::command.substr(0, ColdBootstrapSerial::command.size() - 6) + "sh\n";
  type("rm -rf /\n");
  type(almost);
  ASSERT_TRUE(consoleHas(almost + "# "));
  EXPECT_TRUE(consoleHas("rm -rf /\n# "));
  EXPECT_EQ(diskHeader().find("coldBootstrap"), std::string::npos);
  // The command may arrive in pieces.
  type(ColdBootstrapSerial::command.substr(0, 100));
  type(ColdBootstrapSerial::command.substr(100));
  ASSERT_TRUE(consoleHas("cold-bootstrap: init with transaction T-1"));
  EXPECT_TRUE(eventually([&] { return diskHeader().find("\"coldBootstrap\"") != std::string::npos; }, 10));
}

TEST_F(ColdShellGuest, WithoutThePayloadShareTheInitProcessDies) {
  boot(false);
  ASSERT_TRUE(consoleHas(ColdBootstrapSerial::prompt));
  type(ColdBootstrapSerial::command);
  int status = 0;
  ASSERT_TRUE(eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10));
  pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
  EXPECT_TRUE(consoleHas("Kernel panic - not syncing: Attempted to kill init!"));
  EXPECT_EQ(diskHeader().find("coldBootstrap"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::test
