// The bundled host as a real process: the single-instance guard, the disk lock and
// the data-home argument.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include "support/HostProcess.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::eventually;
using test::readFile;

// Gives each test its own data home, with a space in the path and an empty os folder. The hosts
// are separate processes, so the tests judge them by exit status and by host.log, which is read
// again from disk on every call.
class LaunchGuards : public test::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    dataHome = home->path() / "data home";
    fs::create_directories(dataHome / "os");
  }
  std::string log() { return readFile(dataHome / "logs/host.log"); }
  bool logHas(const std::string& s) { return log().find(s) != std::string::npos; }
  fs::path dataHome;
};

TEST_F(LaunchGuards, SecondCopyExitsZeroAndFirstRunsOn) {
  ChildProcess first(test::hostExecutable(), test::hostArgs(dataHome));
  // Waiting for this line settles who came first; otherwise the two copies could race for the
  // guard.
  ASSERT_TRUE(
      eventually([&] { return logHas("Tavrin Host launched (pid " + std::to_string(first.pid()) + ")"); }));
  ChildProcess second(test::hostExecutable(), test::hostArgs(dataHome));
  EXPECT_EQ(second.waitExit(20), 0);
  EXPECT_TRUE(logHas("another Tavrin Host is running; exiting"));
  // Both copies share one data home and log, so only the pid tells their launch lines apart.
  EXPECT_FALSE(logHas("Tavrin Host launched (pid " + std::to_string(second.pid()) + ")"));
  EXPECT_TRUE(first.running());
  EXPECT_FALSE(logHas("Another process owns this Tavrin disk")) << "the second copy never touched the lock";
}

TEST_F(LaunchGuards, HeldDiskLockEndsTheHostWithStatusOne) {
  // O_CREAT is needed because no host has run here yet. The flock lasts while this descriptor
  // stays open, so it is closed only after the host has exited.
  int fd = ::open((dataHome / "os/disk-owner.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ChildProcess host(test::hostExecutable(), test::hostArgs(dataHome));
  EXPECT_EQ(host.waitExit(20), 1);
  EXPECT_TRUE(logHas("Another process owns this Tavrin disk"));
  EXPECT_FALSE(logHas("Tavrin Host launched"));
  ::close(fd);
}

TEST_F(LaunchGuards, MissingOsFolderEndsTheHostWithStatusOne) {
  // Undoes part of SetUp. The host reports this with the same message and status as a held lock.
  fs::remove_all(dataHome / "os");
  ChildProcess host(test::hostExecutable(), test::hostArgs(dataHome));
  EXPECT_EQ(host.waitExit(20), 1);
  EXPECT_TRUE(logHas("Another process owns this Tavrin disk"));
}

TEST_F(LaunchGuards, DataHomeArgumentIsIgnoredWhenRelativeOrLast) {
  // The host then falls back to the default folder, which has no os folder: status 1 there.
  fs::path fallback = home->path() / ".local/share/Tavrin MVP";
  for (std::vector<std::string> args : {std::vector<std::string>{"--tavrin-data-home", "relative/dir"},
                                        std::vector<std::string>{"--tavrin-data-home"}}) {
    // Clears the previous round's log, so a match below comes from this run.
    fs::remove_all(fallback);
    ChildProcess host(test::hostExecutable(), args);
    EXPECT_EQ(host.waitExit(20), 1);
    EXPECT_NE(readFile(fallback / "logs/host.log").find("Another process owns this Tavrin disk"),
              std::string::npos);
    // SetUp creates only os under dataHome, so a logs folder there would mean a host had used it.
    EXPECT_FALSE(fs::exists(dataHome / "logs"));
  }
}

}  // namespace
}  // namespace tavrin
