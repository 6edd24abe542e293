// The running-applications registry: who is running by bundle identifier, and the launches
// and terminations the watcher reports, with entries left by dead holders.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/desktop/RunningApps.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Under the suite name it had beside the foundation's tests.
using PlatformBasics = test::HomeFixture;

TEST_F(PlatformBasics, RunningAppsSeeLaunchAndTerminationOfOtherProcesses) {
  std::vector<std::pair<int, bool>> events;
  auto watcher = RunningApps::Watcher::start(loop, [&](const RunningApps::App& app, bool launched) {
                   if (app.bundleID == "org.quorvantheon.tavrin.mvp") events.push_back({app.pid, launched});
                 }).value();
  EXPECT_TRUE(RunningApps::running("org.quorvantheon.tavrin.mvp").value().empty());
  ASSERT_TRUE(RunningApps::registerSelf("org.quorvantheon.tavrin.mvp").ok());
  ASSERT_TRUE(loop->runUntil([&] { return !events.empty(); }));
  EXPECT_EQ(events[0], (std::pair<int, bool>{getpid(), true}));
  auto running = RunningApps::running("org.quorvantheon.tavrin.mvp").value();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].pid, getpid());
  EXPECT_TRUE(RunningApps::running("org.quorvantheon.tavrin.mvp.host").value().empty());
  RunningApps::unregisterSelf("org.quorvantheon.tavrin.mvp");
  ASSERT_TRUE(loop->runUntil([&] { return events.size() == 2; }));
  EXPECT_EQ(events[1], (std::pair<int, bool>{getpid(), false}));
  EXPECT_TRUE(fs::is_empty(RunningApps::registryDir().value())) << "the entry of one that left is gone";

  // A dead entry under this very pid (an older host's name form) is neither this process's
  // entry nor a reason to remove it: a scan removes only the dead one.
  const fs::path samePid =
      RunningApps::registryDir().value() / ("org.quorvantheon.tavrin.mvp@" + std::to_string(getpid()));
  test::writeFile(samePid, "");
  ASSERT_TRUE(RunningApps::registerSelf("org.quorvantheon.tavrin.mvp").ok());
  running = RunningApps::running("org.quorvantheon.tavrin.mvp").value();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_FALSE(fs::exists(samePid));
  EXPECT_EQ(RunningApps::running("org.quorvantheon.tavrin.mvp").value().size(), 1u);
  AppRegistry::unregisterAll();
  EXPECT_TRUE(fs::is_empty(RunningApps::registryDir().value()));

  // A holder that dies without cleaning up no longer counts (its lock went with it).
  std::string stale = (RunningApps::registryDir().value() / "org.quorvantheon.tavrin.mvp@999999").string();
  test::writeFile(stale, "");
  EXPECT_TRUE(RunningApps::running("org.quorvantheon.tavrin.mvp").value().empty());
  EXPECT_FALSE(fs::exists(stale));
  watcher->stop();
}

}  // namespace
}  // namespace tavrin
