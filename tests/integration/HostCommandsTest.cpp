// The bundled host with the simulated guest, driven through tavrinctl as a person and
// the main app would: icon visibility, quit, SIGTERM and restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "basics/TavrinShared.h"
#include "protocol/AppRegistry.h"
#include "support/HostUnderTest.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ChildProcess;
using test::eventually;

// Binds the bridges' loopback ports once they exist: one at a time.
class LoopbackHostCommands : public test::HostFixture {
 protected:
  // Returns as soon as the guest is starting or running, so a test that needs it fully up waits
  // for "running" itself.
  void SetUp() override {
    HostFixture::SetUp();
    // A fatal failure inside makeHost() only leaves makeHost(); the macro ends SetUp too, before
    // host is used.
    ASSERT_NO_FATAL_FAILURE(makeHost());
    host->launch();
    ASSERT_TRUE(host->waitForState("starting|running", 20)) << host->log();
  }
  // A missing or half-written file gives an empty object instead of an exception, so a polling
  // caller falls back to its own default and tries again.
  json icon() {
    auto j = json::parse(test::readFile(host->dataHome / "host-icon.json"), nullptr, false);
    return j.is_object() ? j : json::object();
  }
};

TEST_F(LoopbackHostCommands, IconHidesWhileTheMainAppRuns) {
  ASSERT_TRUE(eventually([&] { return icon().value("iconVisible", false); }));
  EXPECT_EQ(icon()["menuTemplate"], true);
  EXPECT_EQ(icon()["menuSize"], "{18, 18}");
  {
    ChildProcess app(test::binDir() / "tavrinctl", {"app"}, {}, home->path() / "app.out");
    // The default is the opposite of the awaited value: an unreadable file counts as still visible
    // and cannot pass for a hidden icon.
    EXPECT_TRUE(eventually([&] { return icon().value("iconVisible", true) == false; }))
        << host->log() << test::readFile(home->path() / "app.out");
    app.signal(SIGTERM);
    EXPECT_EQ(app.waitExit(20), 0);
  }
  EXPECT_TRUE(eventually([&] { return icon().value("iconVisible", false) == true; }));
}

TEST_F(LoopbackHostCommands, QuitAndSigtermStopTheGuestFirstThenTheHostExitsZero) {
  // Words that must not act come first: nothing happens.
  EXPECT_EQ(host->ctl({"post", "QUIT"}), 0);
  EXPECT_EQ(host->ctl({"post", "bogus"}), 0);
  // Posting exits with 0 even for unknown words, so the answered status request is what shows the
  // host got past both.
  EXPECT_EQ(host->ctl({"status"}), 0);
  EXPECT_TRUE(host->running());

  EXPECT_EQ(host->ctl({"post", "quit"}), 0);
  EXPECT_EQ(host->waitExit(60), 0) << host->log();
  EXPECT_EQ(host->state(), "stopped");
  EXPECT_TRUE(AppRegistry::running(TavrinShared::hostBundleID).value().empty());
  EXPECT_TRUE(fs::is_empty(AppRegistry::registryDir().value())) << "the host that quit left its entry behind";
  std::string text = host->log();
  auto stopping = text.find("stopping TavrinOS");
  ASSERT_NE(stopping, std::string::npos) << text;
  // The search starts at the "stopping" line, so a power-off logged before it would not count.
  EXPECT_NE(text.find("TavrinOS powered off", stopping), std::string::npos) << text;
  EXPECT_NE(host->ctl({"status"}), 0) << "the host is gone";

  // The system's request goes the same way.
  host->launch();
  ASSERT_TRUE(host->waitForState("starting|running", 20));
  host->process().signal(SIGTERM);
  EXPECT_EQ(host->waitExit(60), 0) << host->log();
  EXPECT_EQ(host->state(), "stopped");
}

TEST_F(LoopbackHostCommands, RestartBringsTheGuestBackToRunningWithANewBootTime) {
  // SetUp may return during the boot; the start time is read only once the guest is up.
  ASSERT_TRUE(host->waitForState("running")) << host->log();
  double firstBoot = host->status()["bootStartedAt"].get<double>();
  EXPECT_EQ(host->ctl({"post", "restart"}), 0);
  EXPECT_TRUE(eventually(
      [&] {
        auto s = host->status();
        // Just after the post the old boot can still read as "running". Only a later start time
        // tells the new boot apart, and a missing one counts as 0.0, which is never later.
        return s.value("bootStartedAt", 0.0) > firstBoot && s.value("state", "") == "running" &&
               s.contains("bootSeconds");
      },
      30))
      << host->log();
  EXPECT_NE(host->log().find("stopping TavrinOS"), std::string::npos);
  EXPECT_EQ(host->ctl({"post", "quit"}), 0);
  EXPECT_EQ(host->waitExit(60), 0);
}

}  // namespace
}  // namespace tavrin
