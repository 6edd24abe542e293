// The app's "prepare-update" and "apply-guest-update" against the bundled host and the
// stand-in guest as real processes: the request and response files, the lease the guest
// holds in its disk, the host's lease journal, and the patch script the guest receives.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "guestupdate/ReleaseBundle.h"
#include "platform/foundation/Bundle.h"
#include "support/HostUnderTest.h"
#include "support/TestEnv.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string nonce = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
const std::string patchRan = "tavrin-dev-shell: running the guest patch script (plain form)";

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A process id that was just reaped: no process has it.
pid_t deadPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

class LoopbackGuestUpdate : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(makeHost());
  }

  void scenario(const json& knobs) { writeFile(dataHome / "os/guest-scenario.json", knobs.dump()); }
  void launch() { ASSERT_TRUE(host->launchAndWaitRunning()) << host->log(); }

  // The app that contains the running host: the main app that sends the commands.
  static std::string ownAppPath() {
    fs::path app = fs::canonical(hostAppDir());
    for (int i = 0; i < 4; ++i) app = app.parent_path();
    return app.string();
  }
  json request(json changes = json::object()) {
    json r = {{"nonce", nonce},
              {"pid", ::getpid()},
              {"appPath", ownAppPath()},
              {"peer", 1},
              {"expires", std::time(nullptr) + 120}};
    for (auto& [k, v] : changes.items()) r[k] = v;
    return r;
  }
  fs::path updates(const std::string& name) { return dataHome / "updates" / name; }
  json read(const fs::path& file) {
    auto j = json::parse(readFile(file), nullptr, false);
    return j.is_object() ? j : json::object();
  }
  // The command is handled once a later request on the command socket has been answered.
  void post(const std::string& word) {
    ASSERT_EQ(host->ctl({"post", word}), 0);
    ASSERT_EQ(host->ctl({"status"}), 0);
  }
  json guestLease() { return host->guestState().value("maintenanceLease", json()); }

  // A release whose guest payload the main app is activating, written before the guest boots.
  void offerPayload() {
    release = std::make_unique<ReleaseBundle>(home->path() / "Applications/Tavrin.app", "2");
    release->write();
    writeFile(updates("transaction.json"), json({{"phase", "guest-activating"},
                                                 {"dataHome", dataHome.string()},
                                                 {"appPath", release->app().string()},
                                                 {"releaseID", "tavrin-0.5.0"},
                                                 {"nonce", "0b7c4a52-1f0e-4f33-9d3b-2a6e7c1d5e90"}})
                                               .dump());
  }

  std::unique_ptr<ReleaseBundle> release;
};

TEST_F(LoopbackGuestUpdate, PrepareStopsTheGuestAndQuitsAndTheNextLaunchReleasesTheLease) {
  launch();
  writeFile(updates("host-request.json"), request().dump());
  ASSERT_EQ(host->ctl({"post", "prepare-update"}), 0);
  ASSERT_EQ(host->waitExit(60), 0) << host->log();

  json answer = read(updates("host-response.json"));
  EXPECT_EQ(answer["nonce"], nonce);
  EXPECT_EQ(answer["state"], "stopped");
  EXPECT_EQ(answer["build"], Bundle::infoValueOf(hostAppDir(), "CFBundleVersion").value_or("?"));
  EXPECT_EQ(answer["dataHome"], dataHome.string());
  EXPECT_TRUE(host->logHas("update stop: asking TavrinOS to power off cleanly (budget 90 s)")) << host->log();
  EXPECT_EQ(host->state(), "stopped");
  EXPECT_NE(host->console().find("reboot: Power down"), std::string::npos) << host->console();
  // The guest went down holding the lease, and the host remembers it.
  EXPECT_EQ(read(updates("maintenance-lease.json"))["token"], nonce);
  EXPECT_EQ(guestLease(), nonce);

  launch();
  EXPECT_TRUE(eventually([&] { return !fs::exists(updates("maintenance-lease.json")); }, 15)) << host->log();
  EXPECT_TRUE(guestLease().is_null()) << host->guestState();
  EXPECT_TRUE(host->running());
}

TEST_F(LoopbackGuestUpdate, PrepareRequestsThatAreNotCurrentGetNoAnswerAndChangeNothing) {
  launch();
  const json stale[] = {{{"expires", std::time(nullptr) - 1}},
                        {{"appPath", (home->path() / "Other/Tavrin.app").string()}},
                        {{"pid", deadPid()}}};
  for (const json& changes : stale) {
    SCOPED_TRACE(changes.dump());
    writeFile(updates("host-request.json"), request(changes).dump());
    post("prepare-update");
    EXPECT_FALSE(fs::exists(updates("host-response.json")));
    EXPECT_FALSE(fs::exists(updates("maintenance-lease.json")));
    EXPECT_TRUE(guestLease().is_null());
    EXPECT_TRUE(host->running());
    EXPECT_EQ(host->state(), "running");
  }
}

TEST_F(LoopbackGuestUpdate, PrepareForAGuestWithoutLeasesIsRefusedWhileItsAgentsWork) {
  scenario({{"maintenanceTake", {{"status", 404}}},
            {"work", json::array({{{"kind", "agent"}, {"name", "Hermes is working"}},
                                  {{"kind", "chat"}, {"name", "Replying in Ops"}}})},
            {"controlAnswers", {{"update-status", R"({"update_available":false,"waiting_for":[]})"}}}});
  launch();
  writeFile(updates("host-request.json"), request().dump());
  ASSERT_EQ(host->ctl({"post", "prepare-update"}), 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(updates("host-response.json")); }, 30)) << host->log();

  const std::string busy = "Tavrin is working on an agent task and a reply in Ops — updates when it finishes";
  EXPECT_EQ(read(updates("host-response.json")),
            json({{"nonce", nonce}, {"state", "busy"}, {"error", busy}}));
  EXPECT_TRUE(host->logHas("update admission (standard guest): " + busy)) << host->log();
  // A guest without leases holds none and leaves nothing to release.
  EXPECT_FALSE(fs::exists(updates("maintenance-lease.json")));
  EXPECT_TRUE(host->running());
  EXPECT_EQ(host->state(), "running");
}

TEST_F(LoopbackGuestUpdate, ApplyRunsTheExactScriptInTheGuestAndAnswersAppliedOnce) {
  offerPayload();
  launch();
  writeFile(updates("guest-command.json"), request().dump());
  ASSERT_EQ(host->ctl({"post", "apply-guest-update"}), 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(updates("guest-response.json")); }, 30)) << host->log();

  json answer = read(updates("guest-response.json"));
  EXPECT_EQ(answer["nonce"], nonce);
  ASSERT_EQ(answer["state"], "applied") << answer;
  // The receipt is the guest's own record of the patch, as its script printed it.
  json record = host->guestState()["patches"]["mac-stack-v1"]["applied"];
  EXPECT_EQ(answer["receipt"], record);
  EXPECT_EQ(record["patch"], "mac-stack-v1");
  EXPECT_EQ(count(host->console(), patchRan), 1u) << host->console();
  // The lease stays taken while the payload is still offered.
  EXPECT_EQ(read(updates("maintenance-lease.json"))["token"], nonce);
  EXPECT_EQ(guestLease(), nonce);

  post("apply-guest-update");
  EXPECT_EQ(read(updates("guest-response.json")), answer);
  EXPECT_EQ(count(host->console(), patchRan), 1u);

  // The app finishes the transaction: nothing waits any more, so the lease is given back.
  json transaction = read(updates("transaction.json"));
  transaction["phase"] = "guest-activated";
  writeFile(updates("transaction.json"), transaction.dump());
  EXPECT_TRUE(eventually([&] { return !fs::exists(updates("maintenance-lease.json")); }, 15)) << host->log();
  EXPECT_TRUE(guestLease().is_null());
}

TEST_F(LoopbackGuestUpdate, ApplyWhoseGuestPatchFailsAnswersFailedAndTheGuestKeepsItsLog) {
  scenario({{"patchOutcome", "checkFails"}});
  offerPayload();
  launch();
  writeFile(updates("guest-command.json"), request().dump());
  ASSERT_EQ(host->ctl({"post", "apply-guest-update"}), 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(updates("guest-response.json")); }, 30)) << host->log();

  EXPECT_EQ(read(updates("guest-response.json")),
            json({{"nonce", nonce},
                  {"state", "failed"},
                  {"error", "Guest migration failed; private updater.log retained"}}));
  EXPECT_EQ(count(host->console(), patchRan), 1u) << host->console();
  EXPECT_NE(host->guestState()["patches"]["mac-stack-v1"].value("updaterLog", "").find("applied.json"),
            std::string::npos);
  EXPECT_TRUE(host->running());
}

}  // namespace
}  // namespace tavrin::test
