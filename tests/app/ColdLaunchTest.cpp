// The bundled host run as a real process on a data home with a legacy disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "guestupdate/GuestPayload.h"
#include "guestupdate/ReleaseBundle.h"
#include "guestupdate/TavrinUpdate.h"
#include "support/TestEnv.h"

// POSIX leaves this declaration to the program; launch() copies the test's own environment from
// it.
extern char** environ;

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string nonce = "3C2B1A00-5E4D-4F6A-8B9C-0D1E2F3A4B5C";

// Each test prepares the data home, starts the real host executable on it with launch(), then
// judges the host from outside by its exit status or by the text in logs/host.log.
class LoopbackColdLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    dataHome = dir.path() / "data";
    fs::path os = dataHome / "os";
    writeFile(os / "manifest.json", json{{"version", "0.3.9"}}.dump());
    writeFile(os / "boot/vmlinux", "kernel");
    writeFile(os / "boot/initrd", "initrd");
    writeFile(os / "disk.img", "disk");
    fs::create_directories(dir.path() / "home/run");
    fs::permissions(dir.path() / "home/run", fs::perms::owner_all);
  }
  // A positive pid means a child not yet reaped. waitForExit sets it back to -1 once it has the
  // status, so a number the system may have given to another process is not killed here.
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  void launch() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    fs::path h = dir.path() / "home";
    for (auto [k, v] : std::vector<std::pair<std::string, fs::path>>{{"HOME", h},
                                                                     {"XDG_DATA_HOME", h / ".local/share"},
                                                                     {"XDG_CONFIG_HOME", h / ".config"},
                                                                     {"XDG_CACHE_HOME", h / ".cache"},
                                                                     {"XDG_STATE_HOME", h / ".local/state"},
                                                                     {"XDG_RUNTIME_DIR", h / "run"}})
      env.push_back(k + "=" + v.string());
    // These pointers reach into the strings of env, so env must neither grow nor be destroyed
    // before posix_spawn has returned. The null entry ends the list.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // argv wants writable char pointers, hence named strings that live until the spawn instead of
    // temporaries.
    std::string exe = hostExecutable().string(), flag = "--tavrin-data-home", home = dataHome.string();
    std::vector<char*> argv = {exe.data(), flag.data(), home.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 2 of the child goes to /dev/null; the tests read the log file instead.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // The exit status, or -1 when the host still runs after the real-time limit.
  int waitForExit(double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      // WNOHANG makes waitpid return at once, 0 while the child runs, so the deadline is tested
      // about every 20 ms. Real time is used because the host is a separate process that no
      // virtual loop can drive.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        // A death by signal is told apart from a normal exit as shells do it: signal 9 gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  // Looks at least once, even with a limit of zero, then again about every 20 ms until the text
  // appears or the time is up. The host is left running either way.
  bool logShows(const std::string& text, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do {
      if (readFile(dataHome / "logs/host.log").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  // Reads the disk.img that SetUp wrote, so the records below name the very disk the host will
  // find.
  std::string diskIdentity() { return *TavrinDiskIdentity::read(dataHome / "os/disk.img"); }

  TempDir dir;
  fs::path dataHome;
  // Positive from a successful launch until the child has been reaped.
  pid_t pid = -1;
};

// The exit is awaited before the log is read, so the host can write nothing more to it. A timeout
// would show as -1, not 1.
TEST_F(LoopbackColdLaunch, LegacyDiskWithoutTransactionExitsOne) {
  launch();
  EXPECT_EQ(waitForExit(20), 1);
  std::string log = readFile(dataHome / "logs/host.log");
  EXPECT_NE(log.find("Legacy disk requires explicit cold upgrade in Tavrin.app"), std::string::npos) << log;
  EXPECT_EQ(log.find("Tavrin Host launched"), std::string::npos);
}

// The record is tied to the disk by its identity and must be in place before launch().
TEST_F(LoopbackColdLaunch, LegacyDiskWithCompletionRecordLaunches) {
  writeFile(dataHome / "updates/legacy-complete.json", json{{"diskIdentity", diskIdentity()}}.dump());
  launch();
  EXPECT_TRUE(logShows("Tavrin Host launched", 20));
  // Read after the launch line has appeared, so a refusal logged before it would be found.
  EXPECT_EQ(readFile(dataHome / "logs/host.log").find("Legacy disk"), std::string::npos);
}

// No completion record here: a transaction in its guest-activating phase, naming this data home,
// app and disk, lets the legacy disk start. The bundle is written first because appPath points to
// it.
TEST_F(LoopbackColdLaunch, LegacyDiskInsideItsColdTransactionLaunches) {
  ReleaseBundle bundle(dir.path() / "Applications/Tavrin.app");
  bundle.write();
  writeFile(dataHome / "updates/transaction.json", json{{"phase", "guest-activating"},
                                                        {"kind", "legacy-cold"},
                                                        {"dataHome", dataHome.string()},
                                                        {"appPath", bundle.app().string()},
                                                        {"nonce", nonce},
                                                        {"diskIdentity", diskIdentity()},
                                                        {"releaseID", "tavrin-0.5.0"}}
                                                       .dump());
  launch();
  EXPECT_TRUE(logShows("Tavrin Host launched", 20));
  EXPECT_EQ(readFile(dataHome / "logs/host.log").find("Legacy disk"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::test
