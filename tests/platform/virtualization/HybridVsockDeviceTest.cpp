// A boot's private folder: named with the prefix the program hands down, and the folders of
// its own that a crashed host left behind cleared away, never another program's or a live one's.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/virtualization/HybridVsockDevice.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

class HybridVsockDeviceTest : public test::HomeFixture {
 protected:
  fs::path runtime() const { return home->path() / "run"; }
  // A folder as a boot leaves it: its owner file names the process.
  fs::path leftBehind(const std::string& name, pid_t owner) {
    const fs::path dir = runtime() / name;
    fs::create_directories(dir);
    test::writeFile(dir / "owner", std::to_string(owner) + "\n");
    return dir;
  }
  // The pid of a process that has ended and been reaped.
  static pid_t endedProcess() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int st = 0;
    ::waitpid(pid, &st, 0);
    return pid;
  }
};

TEST_F(HybridVsockDeviceTest, TheFolderTakesThePrefixAndClearsOnlyStaleFoldersOfItsOwn) {
  const pid_t ended = endedProcess();
  const fs::path stale = leftBehind("app-vm-stale", ended);
  const fs::path live = leftBehind("app-vm-live", ::getpid());
  const fs::path otherProgram = leftBehind("other-vm-stale", ended);

  auto device = std::make_shared<HybridVsockDevice>(loop, "app-vm-");
  Status made = device->ensureFolder();
  ASSERT_TRUE(made) << made.message();
  const fs::path folder = device->folder();
  EXPECT_EQ(folder.parent_path(), runtime());
  EXPECT_EQ(folder.filename().string().rfind("app-vm-", 0), 0u) << folder;
  EXPECT_EQ(test::readFile(folder / "owner"), std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(otherProgram));

  device->close();
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(HybridVsockDeviceTest, WithoutAPrefixNoFolderIsTakenForStale) {
  const fs::path stale = leftBehind("vm-stale", endedProcess());
  auto device = std::make_shared<HybridVsockDevice>(loop, "");
  Status made = device->ensureFolder();
  ASSERT_TRUE(made) << made.message();
  EXPECT_TRUE(fs::exists(stale));
  device->close();
}

}  // namespace
}  // namespace tavrin
