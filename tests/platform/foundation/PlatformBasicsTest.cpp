/*
 * Checks bundle metadata lookup, per-domain defaults and the registry of running apps against real
 * files under the fixture's home. Tests write a plist, JSON file or registry entry and read it
 * back through the public calls, so the disk is the state they share with the code under test. The
 * registry test also drives the fixture's loop: it waits with runUntil for the first launch and
 * for the exit before it looks at the recorded events.
 */
#include <gtest/gtest.h>

#include "platform/desktop/RunningApps.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"
#include "support/HostProcess.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

class PlatformBasics : public test::HomeFixture {};

TEST_F(PlatformBasics, BundleInfoReadsXmlAndBinaryPlists) {
  fs::path b = home->path() / "Bin.app";
  test::writeFile(
      b / "Contents/Info.plist",
      test::infoPlist({{"CFBundleIdentifier", "org.example.bin"}, {"CFBundleVersion", "7"}}, true));
  // Contents/MacOS/Bin was never written: the bundle is found without the executable existing.
  EXPECT_EQ(Bundle::bundleOfExecutable(b / "Contents/MacOS/Bin"), b);
  EXPECT_EQ(Bundle::infoValueOf(b, "CFBundleIdentifier"), "org.example.bin");
  EXPECT_EQ(Bundle::versionOf(b), "7");

  // The build's own host bundle, in XML.
  EXPECT_EQ(Bundle::infoValueOf(test::hostAppDir(), "CFBundleIdentifier"),
            "org.quorvantheon.tavrin.mvp.host");
  auto version = Bundle::infoValueOf(test::hostAppDir(), "CFBundleVersion");
  ASSERT_TRUE(version);
  // A host version must be a plain whole number with no leading zero: "12" passes, while "0",
  // "012" and "1.2" do not.
  EXPECT_TRUE(!version->empty() && (*version)[0] != '0' &&
              version->find_first_not_of("0123456789") == std::string::npos);

  // Outside a bundle tree (as this test program is), or with a broken plist: no identifier.
  EXPECT_FALSE(Bundle::bundleOfExecutable(home->path() / "bin/tool"));
  EXPECT_FALSE(Bundle::bundleOfExecutable(Bundle::executablePath()));
  EXPECT_FALSE(Bundle::identifier());
  // This replaces the plist that was read successfully above, so an answer remembered from then
  // would show up here as a wrong success.
  test::writeFile(b / "Contents/Info.plist", "<plist><dict><key>CFBundleIdentifier");
  EXPECT_FALSE(Bundle::infoValueOf(b, "CFBundleIdentifier"));
}

TEST_F(PlatformBasics, DefaultsReadAfreshAndBrokenFilesReadEmpty) {
  EXPECT_TRUE(UserDefaults::set("org.example.d", "DataHome", "/x").ok());
  EXPECT_EQ(UserDefaults::string("org.example.d", "DataHome"), "/x");
  // Written straight to the file, past set(), so "/y" comes back only if string() reads the file
  // again and does not keep "/x".
  test::writeFile(UserDefaults::file("org.example.d"), R"({"DataHome": "/y", "flag": true})");
  EXPECT_EQ(UserDefaults::string("org.example.d", "DataHome"), "/y");
  EXPECT_TRUE(UserDefaults::boolean("org.example.d", "flag"));
  // "[1]" and "\"s\"" are valid JSON but no objects; they must give the same empty object as text
  // that does not parse.
  for (std::string broken : {"", "[1]", "{", "\"s\""}) {
    test::writeFile(UserDefaults::file("org.example.d"), broken);
    EXPECT_EQ(UserDefaults::domain("org.example.d"), nlohmann::json::object()) << broken;
  }
  EXPECT_EQ(UserDefaults::domain("../escape"), nlohmann::json::object());
}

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
  // The host's identifier begins with the app's own, so this fails if identifiers are matched by
  // prefix and not whole.
  EXPECT_TRUE(RunningApps::running("org.quorvantheon.tavrin.mvp.host").value().empty());
  RunningApps::unregisterSelf("org.quorvantheon.tavrin.mvp");
  ASSERT_TRUE(loop->runUntil([&] { return events.size() == 2; }));
  EXPECT_EQ(events[1], (std::pair<int, bool>{getpid(), false}));
  EXPECT_TRUE(fs::is_empty(RunningApps::registryDir().value())) << "the entry of one that left is gone";

  // A dead entry under this very pid (an older host's name form) is neither this process's
  // entry nor a reason to remove it: a scan removes only the dead one.
  const fs::path samePid =
      RunningApps::registryDir().value() / ("org.quorvantheon.tavrin.mvp@" + std::to_string(getpid()));
  // An empty file that no process holds locked is what makes this entry a dead one.
  test::writeFile(samePid, "");
  ASSERT_TRUE(RunningApps::registerSelf("org.quorvantheon.tavrin.mvp").ok());
  running = RunningApps::running("org.quorvantheon.tavrin.mvp").value();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_FALSE(fs::exists(samePid));
  // A second scan finds the live entry again, which shows that the first scan removed the dead
  // file and nothing else.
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
