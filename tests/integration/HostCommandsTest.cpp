// The bundled host with the simulated guest, driven through tavrinctl as a person and
// the main app would: icon visibility, quit, SIGTERM and restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "support/HostProcess.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ChildProcess;
using test::eventually;

// Binds the bridges' loopback ports once they exist: one at a time.
class LoopbackHostCommands : public test::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    dataHome = home->path() / "data";
    ChildProcess image(test::binDir() / "tavrin-guest", {"make-image", (dataHome / "os").string(),
                                                         "--version", "1.0.0", "--memory-mib", "256"});
    ASSERT_EQ(image.waitExit(60), 0);
    host = std::make_unique<ChildProcess>(test::hostExecutable(), test::hostArgs(dataHome),
                                          std::vector<std::string>{}, home->path() / "host.out");
    ASSERT_TRUE(eventually([&] { return state() == "starting" || state() == "running"; }, 20)) << log();
  }
  void TearDown() override {
    host.reset();
    HomeFixture::TearDown();
  }
  json status() {
    auto j = json::parse(test::readFile(dataHome / "host-status.json"), nullptr, false);
    return j.is_object() ? j : json::object();
  }
  std::string state() { return status().value("state", ""); }
  json icon() {
    auto j = json::parse(test::readFile(dataHome / "host-icon.json"), nullptr, false);
    return j.is_object() ? j : json::object();
  }
  std::string log() { return test::readFile(dataHome / "logs/host.log"); }
  int ctl(const std::vector<std::string>& args) {
    ChildProcess c(test::binDir() / "tavrinctl", args);
    return c.waitExit(20).value_or(-100);
  }
  fs::path dataHome;
  std::unique_ptr<ChildProcess> host;
};

TEST_F(LoopbackHostCommands, IconHidesWhileTheMainAppRuns) {
  ASSERT_TRUE(eventually([&] { return icon().value("iconVisible", false); }));
  EXPECT_EQ(icon()["menuTemplate"], true);
  EXPECT_EQ(icon()["menuSize"], "{18, 18}");
  {
    ChildProcess app(test::binDir() / "tavrinctl", {"app"}, {}, home->path() / "app.out");
    EXPECT_TRUE(eventually([&] { return icon().value("iconVisible", true) == false; }))
        << log() << test::readFile(home->path() / "app.out");
    app.signal(SIGTERM);
    EXPECT_EQ(app.waitExit(20), 0);
  }
  EXPECT_TRUE(eventually([&] { return icon().value("iconVisible", false) == true; }));
}

TEST_F(LoopbackHostCommands, QuitAndSigtermStopTheGuestFirstThenTheHostExitsZero) {
  // Words that must not act come first: nothing happens.
  EXPECT_EQ(ctl({"post", "QUIT"}), 0);
  EXPECT_EQ(ctl({"post", "bogus"}), 0);
  EXPECT_EQ(ctl({"status"}), 0);
  EXPECT_TRUE(host->running());

  EXPECT_EQ(ctl({"post", "quit"}), 0);
  EXPECT_EQ(host->waitExit(60), 0) << log();
  EXPECT_EQ(state(), "stopped");
  std::string text = log();
  auto stopping = text.find("stopping TavrinOS");
  ASSERT_NE(stopping, std::string::npos) << text;
  EXPECT_NE(text.find("TavrinOS powered off", stopping), std::string::npos) << text;
  EXPECT_NE(ctl({"status"}), 0) << "the host is gone";

  // The system's request goes the same way.
  host = std::make_unique<ChildProcess>(test::hostExecutable(), test::hostArgs(dataHome),
                                        std::vector<std::string>{}, home->path() / "host.out");
  ASSERT_TRUE(eventually([&] { return state() == "starting" || state() == "running"; }, 20));
  host->signal(SIGTERM);
  EXPECT_EQ(host->waitExit(60), 0) << log();
  EXPECT_EQ(state(), "stopped");
}

TEST_F(LoopbackHostCommands, RestartBringsTheGuestBackToRunningWithANewBootTime) {
  ASSERT_TRUE(eventually([&] { return state() == "running"; }, 30)) << log();
  double firstBoot = status()["bootStartedAt"].get<double>();
  EXPECT_EQ(ctl({"post", "restart"}), 0);
  EXPECT_TRUE(eventually(
      [&] {
        auto s = status();
        return s.value("bootStartedAt", 0.0) > firstBoot && s.value("state", "") == "running" &&
               s.contains("bootSeconds");
      },
      30))
      << log();
  EXPECT_NE(log().find("stopping TavrinOS"), std::string::npos);
  EXPECT_EQ(ctl({"post", "quit"}), 0);
  EXPECT_EQ(host->waitExit(60), 0);
}

}  // namespace
}  // namespace tavrin
