// tavrin-guest's update service, booted on its own and spoken to over its control port as
// the host and the guest's app do: what each install outcome leaves in the disk, a cut
// install, the inbox, freeze and thaw.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "protocol/GuestServices.h"
#include "protocol/HybridVsock.h"
#include "support/DataHome.h"
#include "support/HostProcess.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ChildProcess;
using test::eventually;

// Fixture for one guest on an image of its own. boot() starts the process from root, send() and
// ask() each open a connection for a single command, and kill() ends the process while its disk
// image stays, so the next boot() shows what was really written.
class GuestUpdates : public ::testing::Test {
 protected:
  void SetUp() override {
    // The outcome test calls SetUp() again for each case, so the image is also made over one that
    // already exists.
    ASSERT_TRUE(test::makeImage(root / "os", "simulated", "1.0.0", {"--offer", "2.0.0", "--force"}));
    // An empty scenario drops whatever an earlier case had set.
    scenario(json::object());
  }

  fs::path disk() { return root / "os/disk.img"; }
  // The file is written whole, not merged: keys of the scenario before are gone. Tests also
  // rewrite it while the guest runs and expect the next answer to follow it.
  void scenario(const json& j) { test::writeFile(root / "os/guest-scenario.json", j.dump()); }

  void boot() {
    guest = test::bootGuest(root / "os", root / "vsock", root / "console.log");
    // The process exists before its port answers, so boot() returns only once a command got a
    // non-empty answer; otherwise the first ask() of a test could meet a closed port.
    ASSERT_TRUE(eventually([&] { return send("update-inbox").has_value(); }, 20))
        << test::readFile(root / "console.log");
  }
  void kill() {
    // SIGKILL leaves the guest no chance to finish or record anything, which is what makes it
    // serve as a power cut.
    guest->signal(SIGKILL);
    // The exit is awaited before the handle goes, so that no old process still holds the disk when
    // a test copies, replaces or boots it again.
    guest->waitExit(10);
    guest.reset();
  }

  // The raw answer, absent when the port refuses or closes without a byte.
  std::optional<std::string> send(const std::string& command) {
    auto connected = HybridVsock::connectToGuest(root / "vsock", GuestServices::control.port, 5);
    if (!connected) return std::nullopt;
    // From here the plain descriptor has no owner: each way out below has to close it.
    int fd = connected->fd.release();
    std::string line = command + "\n";
    if (::write(fd, line.data(), line.size()) < 0) {
      ::close(fd);
      return std::nullopt;
    }
    std::string out;
    char buf[4096];
    // The end of the answer is the guest closing the connection; there is no length or end mark. A
    // read error ends the loop too and keeps what came before it.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (out.empty()) return std::nullopt;
    return out;
  }
  json ask(const std::string& command) {
    auto a = send(command);
    // Parsing without exceptions turns an answer that is no JSON into a discarded value, and no
    // answer at all becomes null, so the comparison in the test fails.
    return a ? json::parse(*a, nullptr, false) : json();
  }
  // A status without the key counts as still installing, so a wait for the end cannot finish early
  // on it.
  bool installing() { return ask("update-status").value("installing", true); }

  test::TempDir root;
  // Declared after root and so destroyed before it: a test that ends without kill() lets go of the
  // guest while its directory still exists.
  std::unique_ptr<ChildProcess> guest;
};

TEST_F(GuestUpdates, EachInstallOutcomeIsWhatTheDiskHoldsAfterTheNextBoot) {
  struct Case {
    const char* name;
    json outcome;  // null: none given
    std::string installed;
    json receipt;  // null: none
    // Null here means that the status must not carry the key.
    json failed, interrupted, reason;
  };
  // The installed release and the receipt vary apart from each other: "wrong release" leaves a
  // pinned receipt while 1.0.0 stays installed, and "partial" does reach 2.0.0.
  const std::vector<Case> cases = {
      {"ok", nullptr, "2.0.0", "pinned", nullptr, nullptr, nullptr},
      {"failed", {{"failureReason", "disk full"}}, "1.0.0", nullptr, true, nullptr, "disk full"},
      {"interrupted", "interrupted", "1.0.0", nullptr, nullptr, true, nullptr},
      {"wrong release", "wrong-release", "1.0.0", "pinned", nullptr, nullptr, nullptr},
      {"another release", {{"release", "2.0.1"}}, "2.0.1", "pinned", nullptr, nullptr, nullptr},
      {"partial", "partial", "2.0.0", "partial", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest ran SetUp() once before the body; this further call gives each case a fresh 1.0.0
    // disk, not the one the last case updated.
    SetUp();
    json sc = {{"installSeconds", 0.2}};
    if (!c.outcome.is_null()) sc["installOutcome"] = c.outcome;
    scenario(sc);
    boot();
    json before = ask("update-status");
    EXPECT_EQ(before["installed"], "1.0.0");
    EXPECT_EQ(before["latest"], "2.0.0");
    EXPECT_EQ(before["update_available"], true);
    json started = ask("update-now");
    EXPECT_EQ(started["started"], true) << started;
    EXPECT_TRUE(eventually([&] { return !installing(); }, 10));
    // What the disk says, not what the process remembers.
    kill();
    boot();
    json s = ask("update-status");
    EXPECT_EQ(s["installed"], c.installed) << s;
    // With null as the default, an absent key compares equal to the null in the table, here and in
    // the three checks below.
    EXPECT_EQ(s.value("receipt", json()), c.receipt) << s;
    EXPECT_EQ(s.value("failed", json()), c.failed) << s;
    EXPECT_EQ(s.value("interrupted", json()), c.interrupted) << s;
    EXPECT_EQ(s.value("failure_reason", json()), c.reason) << s;
    EXPECT_EQ(s["installing"], false);
    // The guest must be gone before the next round makes a new image in the same place.
    kill();
  }
}

TEST_F(GuestUpdates, ACutInstallIsInterruptedAfterTheNextBootAndTheOldCopyRollsItAllBack) {
  // Ten minutes outlast the test by far, so the kill below surely falls within the install.
  scenario({{"installSeconds", 600}});
  boot();
  // The copy is taken before the install starts, so it holds the state to roll back to. Sparse
  // copying keeps the empty stretches of the image from taking up space.
  ChildProcess cp("/bin/cp", {"--sparse=always", disk().string(), (root / "copy.img").string()});
  ASSERT_EQ(cp.waitExit(20), 0);
  EXPECT_EQ(ask("update-now")["started"], true);
  json during = ask("update-status");
  EXPECT_EQ(during["installing"], true);
  EXPECT_EQ(during["installed"], "1.0.0");
  // A second install while one runs is refused, saying why.
  json again = ask("update-auto");
  EXPECT_EQ(again["started"], false);
  EXPECT_TRUE(again.contains("note")) << again;
  kill();

  boot();
  json after = ask("update-status");
  EXPECT_EQ(after["interrupted"], true) << after;
  EXPECT_EQ(after["installing"], false);
  EXPECT_EQ(after["installed"], "1.0.0");
  EXPECT_NE(send("update-log").value_or("").find("stopped before it finished"), std::string::npos);
  kill();

  // The guest was killed first, so the rename swaps the disk under no running process.
  fs::rename(root / "copy.img", disk());
  boot();
  json restored = ask("update-status");
  // The mark of the interruption lived in the replaced disk, so it has to vanish with it.
  EXPECT_FALSE(restored.contains("interrupted")) << restored;
  EXPECT_EQ(restored["update_available"], true);
}

TEST_F(GuestUpdates, TheInboxHoldsTheAppsRequestUntilTheHostClearsIt) {
  boot();
  EXPECT_EQ(ask("update-inbox"), json::object());
  EXPECT_EQ(ask("update-request 2.0.0"), json({{"ok", true}}));
  json request = ask("update-inbox")["request"];
  EXPECT_EQ(request["target"], "2.0.0");
  EXPECT_EQ(request["when_idle"], false);
  // Only the length is checked: 20 characters fit a time to the second written as
  // YYYY-MM-DDTHH:MM:SSZ.
  EXPECT_EQ(request["requested_at"].get<std::string>().size(), 20u) << request;
  // A second request takes the place of the first: when_idle changes from false to true.
  EXPECT_EQ(ask("update-request 2.0.0 when-idle")["ok"], true);
  EXPECT_EQ(ask("update-inbox")["request"]["when_idle"], true);
  // A request needs a target, and after the target no word such as "now" is accepted.
  EXPECT_EQ(ask("update-request")["ok"], false);
  EXPECT_EQ(ask("update-request 2.0.0 now")["ok"], false);

  json cleared = ask("update-request-clear");
  EXPECT_EQ(cleared["ok"], true);
  EXPECT_FALSE(cleared.contains("error"));
  EXPECT_FALSE(ask("update-inbox").contains("request"));
  // Also with nothing queued: the host's manual run needs an answer without "error".
  EXPECT_FALSE(ask("update-request-clear").contains("error"));

  // The scenario plays the user's answer to the heads-up; postponing leaves an entry in the inbox
  // that the host clears on its own, apart from the request.
  scenario({{"headsUpAnswer", "postpone"}});
  EXPECT_EQ(ask("update-headsup 1900000000 2.0.0")["ok"], true);
  EXPECT_TRUE(ask("update-inbox")["postponed"].is_object());
  EXPECT_EQ(ask("update-postpone-clear")["ok"], true);
  EXPECT_FALSE(ask("update-inbox").contains("postponed"));
  // The time has to be a number, so "soon" is refused.
  EXPECT_EQ(ask("update-headsup soon 2.0.0")["ok"], false);
  EXPECT_EQ(ask("testers-channel")["channel"], "latest");
  EXPECT_EQ(ask("update-check")["channel"], "latest");
}

TEST_F(GuestUpdates, CheckStatusAndInstallFollowTheOffer) {
  scenario({{"waitingFor", {"backup", "chat"}}});
  boot();
  json check = ask("update-check");
  EXPECT_EQ(check["mode"], "auto");
  EXPECT_EQ(check["due"], true);
  EXPECT_EQ(check["latest"], "2.0.0");
  EXPECT_EQ(ask("update-status")["waiting_for"], json::parse(R"([{"name":"backup"},{"name":"chat"}])"));

  // No reboot is needed between these steps: the running guest answers by the new scenario.
  scenario({{"checkSkipped", "on battery"}});
  check = ask("update-check");
  EXPECT_EQ(check["due"], false);
  EXPECT_EQ(check["skipped"], "on battery");

  // An explicit null takes away the offer of 2.0.0 that SetUp() put in the image; leaving the key
  // out would keep it.
  scenario({{"offer", nullptr}});
  EXPECT_EQ(ask("update-status")["update_available"], false);
  EXPECT_EQ(ask("update-check")["due"], false);
  json none = ask("update-now");
  EXPECT_EQ(none["started"], false);
  EXPECT_EQ(none["update_available"], false);

  scenario({{"installRefusal", "low battery"}});
  EXPECT_EQ(ask("update-auto"), json({{"started", false}, {"error", "low battery"}}));
}

TEST_F(GuestUpdates, FreezeAndThawAnswerAsTheHostExpects) {
  boot();
  EXPECT_EQ(ask("freeze 30")["frozen"], true);
  EXPECT_EQ(ask("thaw")["thawed"], true);
  EXPECT_EQ(ask("thaw")["thawed"], false) << "nothing was frozen any more";
  // One second is short enough for the watchdog to thaw within the 5 seconds waited below.
  EXPECT_EQ(ask("freeze 1")["frozen"], true);
  EXPECT_TRUE(eventually(
      [&] {
        return test::readFile(root / "console.log").find("freeze watchdog thawed") != std::string::npos;
      },
      5));
  EXPECT_EQ(ask("thaw")["thawed"], false) << "the watchdog thawed it";

  scenario({{"freeze", "refuse"}});
  // The refusal is plain text, not JSON, so the raw answer is compared.
  EXPECT_EQ(send("freeze 30"), "busy\n");
  scenario({{"thaw", "silent"}});
  EXPECT_EQ(send("thaw"), std::nullopt);
}

TEST_F(GuestUpdates, SilenceAfterTheInstallStartsThenAnswersAgain) {
  // The silence of 1.5 seconds outlasts the install of 0.2, so the first answer after it can
  // already name the new release.
  scenario({{"installSeconds", 0.2}, {"silenceSeconds", 1.5}});
  boot();
  EXPECT_EQ(ask("update-now")["started"], true);
  EXPECT_EQ(send("update-status"), std::nullopt);
  EXPECT_TRUE(eventually([&] { return send("update-status").has_value(); }, 5));
  EXPECT_EQ(ask("update-status")["installed"], "2.0.0");
}

}  // namespace
}  // namespace tavrin
