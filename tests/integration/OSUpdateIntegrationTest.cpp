// TavrinOS updates end to end: the bundled host and tavrin-guest as real processes. An
// "Update now" request from the guest's app, a failed install put back, the menu's dialog,
// and the host killed at each phase of a run and launched again.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/desktop/CommandSocket.h"
#include "protocol/GuestServices.h"
#include "protocol/HybridVsock.h"
#include "support/HostUnderTest.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::eventually;
using test::readFile;

// The release a disk image holds, as the guest reads it; empty when the file is missing or
// holds no whole state.
std::string releaseIn(const fs::path& image) {
  auto j = test::guestStateIn(image);
  return j.is_object() ? j.value("version", "") : "";
}

using test::HostUnderTest;

class OSUpdateFixture : public test::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(makeHost("data", "1.0.0", {"--offer", "2.0.0"}));
  }
  fs::path updates() { return host->dataHome / "os-updates"; }
  fs::path copy() { return updates() / "disk-before-update.img"; }
  json journal() {
    auto j = json::parse(readFile(updates() / "journal.json"), nullptr, false);
    return j.is_object() ? j : json::object();
  }
  std::string phase() { return journal().value("phase", ""); }
  void scenario(const json& j) { test::writeFile(host->dataHome / "os/guest-scenario.json", j.dump()); }
  json guestStatus() {
    auto j = json::parse(host->guestCommand("update-status"), nullptr, false);
    return j.is_object() ? j : json::object();
  }
  // As the guest's own app asks for "Update now"; the host's next tick takes it.
  void requestUpdate() {
    ASSERT_EQ(json::parse(host->guestCommand("update-request 2.0.0"), nullptr, false), json({{"ok", true}}))
        << host->log();
  }
  bool finished(double timeout) {
    // The journal's end is written before the log line that reports it.
    return eventually(
        [&] {
          return phase() == "done" && host->state() == "running" &&
                 host->logHas("TavrinOS update finished: ");
        },
        timeout);
  }
};

class LoopbackOSUpdate : public OSUpdateFixture {};

TEST_F(LoopbackOSUpdate, AnUpdateNowRequestRunsToOkAndTheGuestThenReportsTheNewRelease) {
  scenario({{"installSeconds", 1}});
  ASSERT_TRUE(host->launchAndWaitRunning()) << host->log();
  requestUpdate();
  ASSERT_TRUE(finished(100)) << host->log();
  EXPECT_EQ(journal()["result"], "ok") << journal();
  EXPECT_TRUE(host->logHas("TavrinOS update: Update now requested for 2.0.0"));
  EXPECT_TRUE(host->logHas("TavrinOS update: 2.0.0 installed and answering"));
  EXPECT_TRUE(host->logHas("TavrinOS update finished: ok"));
  json s = guestStatus();
  EXPECT_EQ(s["installed"], "2.0.0") << s;
  EXPECT_EQ(s["update_available"], false);
  EXPECT_EQ(releaseIn(host->disk()), "2.0.0");
  // The copy from before the update is kept for a day, whole.
  EXPECT_EQ(releaseIn(copy()), "1.0.0");
  EXPECT_FALSE(json::parse(host->guestCommand("update-inbox")).contains("request"))
      << "the request was taken";
}

TEST_F(LoopbackOSUpdate, AFailedInstallIsPutBackAndTheGuestReportsTheOldRelease) {
  scenario({{"installSeconds", 1}, {"installOutcome", {{"failureReason", "disk full"}}}});
  ASSERT_TRUE(host->launchAndWaitRunning()) << host->log();
  requestUpdate();
  ASSERT_TRUE(finished(100)) << host->log();
  EXPECT_EQ(journal()["result"], "restored") << journal();
  EXPECT_EQ(journal()["failedTarget"], "2.0.0");
  EXPECT_TRUE(host->logHas("TavrinOS update failed: The installer said: disk full")) << host->log();
  EXPECT_TRUE(host->logHas("TavrinOS update: copy put back"));
  json s = guestStatus();
  EXPECT_EQ(s["installed"], "1.0.0") << s;
  EXPECT_FALSE(s.contains("failed")) << "the failed attempt went with the disk it was written to";
  EXPECT_EQ(releaseIn(host->disk()), "1.0.0");
  EXPECT_FALSE(fs::exists(copy()));
  // The guest's update log from before the put-back says why.
  EXPECT_NE(readFile(host->dataHome / "logs/tavrin-os-update-failed.log").find("disk full"),
            std::string::npos);
}

TEST_F(LoopbackOSUpdate, UpdateNowFromTheMenuShowsItsStatusLineAndEndsOnTheNewRelease) {
  scenario({{"installSeconds", 20}});
  ASSERT_TRUE(host->launchAndWaitRunning()) << host->log();
  auto client = CommandChannel::Client::connect(CommandSocket::defaultPath().value()).value();
  ASSERT_TRUE(client.sendLine("watch"));
  ASSERT_TRUE(client.sendLine("run updateOSNow"));
  json alert;
  while (auto line = client.readLine(20)) {
    if (line->rfind("alert ", 0) != 0) continue;
    alert = json::parse(line->substr(6), nullptr, false);
    break;
  }
  ASSERT_EQ(alert.value("message", ""), "Update TavrinOS to 2.0.0?") << alert << host->log();
  client.sendLine("answer " + std::to_string(alert["id"].get<long long>()) + " 1000");

  std::string line;
  EXPECT_TRUE(eventually(
      [&] {
        line.clear();
        host->ctl({"status"}, &line);
        return line.find("Updating TavrinOS to 2.0.0…") != std::string::npos;
      },
      60))
      << line << host->log();
  ASSERT_TRUE(finished(100)) << host->log();
  EXPECT_EQ(journal()["result"], "ok") << journal();
  EXPECT_EQ(journal()["kind"], "manual");
  EXPECT_EQ(guestStatus()["installed"], "2.0.0");
  line.clear();
  host->ctl({"status"}, &line);
  EXPECT_EQ(line.find("Updating"), std::string::npos) << line;
}

// The host killed while the journal shows a phase, then launched again.
struct Crash {
  const char* phase;
  json scenario;        // from the first launch
  json whileUpdating;   // written once the run reaches "updating", when not null
  json laterBoots;      // written after the first boot is up, when not null
  std::string result;   // the run's end after the relaunch
  std::string reason;   // null: not checked
  std::string release;  // what disk.img then holds
  bool copyKept;
};

void PrintTo(const Crash& c, std::ostream* os) {
  *os << c.phase;
}

class LoopbackOSUpdateCrash : public OSUpdateFixture, public ::testing::WithParamInterface<Crash> {};

const std::string kNothingChanged = "Tavrin stopped before the update started; nothing changed.";

const Crash kCrashes[] = {
    // The freeze is refused, so the guest is shut down for the copy, and ignores the power button.
    {"stopping",
     {{"freeze", "refuse"}, {"ignorePowerOff", true}},
     nullptr,
     nullptr,
     "skipped",
     kNothingChanged,
     "1.0.0",
     false},
    // The live copy waits for an answer to its freeze.
    {"copying", {{"freeze", "silent"}}, nullptr, nullptr, "skipped", kNothingChanged, "1.0.0", false},
    // The boot after the copy is slow.
    {"booting",
     {{"freeze", "refuse"}},
     nullptr,
     {{"freeze", "refuse"}, {"bootDelaySeconds", 300}},
     "skipped",
     kNothingChanged,
     "1.0.0",
     false},
    // The install runs long and is cut by the kill: the guest reports it interrupted.
    {"updating",
     {{"installSeconds", 600}},
     nullptr,
     nullptr,
     "restored",
     "The installer stopped before it finished.",
     "1.0.0",
     false},
    // Installed, but the window does not answer yet.
    {"verifying",
     {{"installSeconds", 1}, {"healthAfterInstall", 503}},
     nullptr,
     nullptr,
     "ok",
     "",
     "2.0.0",
     true},
    // The install fails and the guest ignores the power button of the put-back.
    {"restoring",
     {{"installSeconds", 600}},
     {{"installSeconds", 0}, {"installOutcome", {{"failureReason", "disk full"}}}, {"ignorePowerOff", true}},
     nullptr,
     "restored",
     "The installer said: disk full",
     "1.0.0",
     false},
};

TEST_P(LoopbackOSUpdateCrash, TheNextLaunchEndsTheRunAsThePhaseSaysAndTheDiskIsWhole) {
  const Crash& c = GetParam();
  scenario(c.scenario);
  ASSERT_TRUE(host->launchAndWaitRunning()) << host->log();
  if (!c.laterBoots.is_null()) scenario(c.laterBoots);
  requestUpdate();
  if (!c.whileUpdating.is_null()) {
    ASSERT_TRUE(eventually([&] { return phase() == "updating"; }, 60)) << host->log();
    scenario(c.whileUpdating);
  }
  ASSERT_TRUE(eventually([&] { return phase() == c.phase; }, 90)) << journal() << host->log();
  // The journal says "updating" just before the install command: cut an install that runs.
  if (std::string(c.phase) == "updating") {
    ASSERT_TRUE(eventually([&] { return guestStatus().value("installing", false); }, 30)) << host->log();
  }
  host->kill9();
  EXPECT_EQ(releaseIn(host->disk()) == "1.0.0" || releaseIn(host->disk()) == "2.0.0", true);
  // A copy cut short by the kill (nothing is installed yet) must not be mistaken for a good one.
  bool beforeInstall = std::string(c.phase) == "stopping" || std::string(c.phase) == "copying";
  if (beforeInstall) test::writeFile(copy(), "TAVRINOS-DISK-1\n{\"vers");

  scenario(json::object());
  host->launch();
  ASSERT_TRUE(finished(100)) << journal() << host->log();
  json j = journal();
  EXPECT_EQ(j["result"], c.result) << j;
  if (!c.reason.empty()) {
    EXPECT_EQ(j["reason"], c.reason) << j;
  }
  EXPECT_EQ(releaseIn(host->disk()), c.release) << "disk.img holds one release, whole";
  EXPECT_EQ(guestStatus()["installed"], c.release);
  EXPECT_EQ(fs::exists(copy()), c.copyKept);
  if (c.copyKept) {
    EXPECT_EQ(releaseIn(copy()), "1.0.0");
  }
}

INSTANTIATE_TEST_SUITE_P(EachPhase, LoopbackOSUpdateCrash, ::testing::ValuesIn(kCrashes),
                         [](const auto& info) { return std::string(info.param.phase); });

}  // namespace
}  // namespace tavrin
