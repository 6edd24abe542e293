// The backup's flow against a scripted host: what it posts, when it copies, what it removes
// and what it says.
#include <optional>
#include <string>
#include <vector>

#include "BackupFlow.h"
#include "BackupTestSupport.h"
#include "protocol/HostBusy.h"

namespace tavrin::backup::test {
namespace {

// Drives a Flow by hand against a fake host, with time passed in as plain seconds so that minutes
// of waiting take no real time. In the loops, each simulated second first moves the host's state,
// then hands over the acknowledgements queued by earlier posts, and only then ticks the flow. The
// fake copies nothing, so when the flow reaches its copying stage the test itself reports how the
// copy ended. The host records what the flow asked of it, and the tests check that record together
// with the outcome.
const fs::path finalName = "/media/usb/TavrinOS Backup 2027-01-02 14.30";

// The host as its files and its command socket show it, moved on by the test's clock.
class ScriptedHost : public Flow::Env {
 public:
  std::string state = "running";
  bool hostAlive = true;
  bool takesStop = true;          // writes "stopping" at once when "stop" comes
  std::optional<double> stopsAt;  // then `stopsInto` at this time
  std::string stopsInto = "stopped";
  bool acksStop = true;   // acknowledges "stop"
  bool acksStart = true;  // acknowledges "start"
  // busy() reports busyWords at once; busyLater takes its place in at() only after an acknowledged
  // stop that the host doesn't act on.
  std::optional<std::string> busyWords, busyLater;
  std::optional<CopyFailure> prepareFails;
  double bootStartedAt = 100;

  std::vector<std::string> posted;
  std::vector<std::pair<std::string, bool>> acks;  // answers not yet handed to the flow
  bool copyStarted = false, copyCancelled = false;
  int discarded = 0;
  std::vector<fs::path> removed;
  // Set only by an acknowledged "stop", so a refused word leaves the state untouched in at().
  bool stopPosted = false;

  void at(double now) {
    // With stopsAt at 12, a taken stop shows "stopping" from second 1 to 11 and stopsInto from 12
    // on. Without stopsAt it shows "stopping" for good. Once stopsInto is reached, the guard
    // leaves the state alone.
    if (stopPosted && takesStop && state != stopsInto)
      state = stopsAt && now >= *stopsAt ? stopsInto : "stopping";
    // An empty busyLater clears busyWords here, so the host then shows no reason for leaving the
    // stop alone.
    if (stopPosted && !takesStop) busyWords = busyLater;
  }

  HostStatus status() override { return HostStatus{true, state, 4242, bootStartedAt}; }
  bool alive(int pid) override { return hostAlive && pid == 4242; }
  std::optional<std::string> busy() override { return busyWords; }
  void post(const std::string& word) override {
    posted.push_back(word);
    const bool acknowledged = word == "stop" ? acksStop : word == "start" ? acksStart : true;
    acks.push_back({word, acknowledged});
    if (word == "stop" && acknowledged) stopPosted = true;
  }
  // The answers so far, as the app hands them on: after the call that posted, never in it.
  void answer(Flow& flow, double now) {
    // The queue is emptied before the loop because acknowledged() may post another word, which
    // appends to acks; looping over acks itself could then run on invalid iterators. The new
    // word's answer waits for the next call: a stop refused at second 1 leads to a start answered
    // at second 2.
    auto answers = std::move(acks);
    acks.clear();
    for (auto& [word, acknowledged] : answers) flow.acknowledged(word, acknowledged, now);
  }
  std::optional<CopyFailure> prepare(const fs::path& into, CopyPlan& plan) override {
    if (prepareFails) return prepareFails;
    // For /media/usb the partial copy is /media/usb/.partial, while the final name is fixed so
    // that the expected messages can quote it.
    plan = CopyPlan{"/home/u/.local/share/Tavrin MVP/os", into / ".partial", finalName};
    return std::nullopt;
  }
  // Only notes the request; the test has to call copyFinished() itself.
  void startCopy(const CopyPlan&) override { copyStarted = true; }
  void cancelCopy() override { copyCancelled = true; }
  void discard(const CopyPlan&) override { ++discarded; }
  void remove(const fs::path& copy) override { removed.push_back(copy); }
};

struct Case {
  const char* name;
  // Changes the host before the flow is made, so begin() already sees it.
  void (*script)(ScriptedHost&);
  // What happens once the copy runs: its result, a cancel by the user, a boot by someone.
  std::optional<CopyFailure> copyResult = std::nullopt;
  bool userCancels = false;
  bool bootDuringCopy = false;
  // Expected.
  bool ok = false;
  std::string message;
  std::vector<std::string> posted;
  bool copied = false;
  bool discards = false;
};

void runCase(const Case& c) {
  ScriptedHost host;
  // Set before the script runs so that a row can take it away, as the one that never stops does.
  host.stopsAt = 12;
  c.script(host);
  Flow flow(host);
  flow.begin("/media/usb", 0);
  // The bound lies well past the 150 seconds the flow waits for a stop, and it turns a flow that
  // never finishes into a failed check instead of an endless loop.
  for (double t = 1; t <= 400 && flow.stage() != Flow::Stage::done; t += 1) {
    host.at(t);
    host.answer(flow, t);
    flow.tick(t);
    if (flow.stage() != Flow::Stage::copying) continue;
    if (c.userCancels) flow.cancel();
    if (c.bootDuringCopy) {
      // The extra tick shows the new state and start time to the flow before the copy's result
      // arrives, so it meets the boot while still copying.
      host.state = "starting";
      host.bootStartedAt = t;
      flow.tick(t + 0.2);
    }
    std::optional<CopyFailure> result = c.copyResult;
    // A copy the flow cancelled ends as cancelled unless the row names a result. Without this, the
    // null result would report a complete copy.
    if (host.copyCancelled && !result) result = CopyFailure{CopyFailure::Kind::cancelled, 0, "disk.img"};
    flow.copyFinished(result);
  }
  // A fatal check here leaves only runCase(), so the remaining rows still run.
  ASSERT_EQ(flow.stage(), Flow::Stage::done) << c.name;
  EXPECT_EQ(flow.outcome().ok, c.ok) << c.name;
  EXPECT_EQ(flow.outcome().message, c.message) << c.name;
  EXPECT_EQ(host.posted, c.posted) << c.name;
  EXPECT_EQ(host.copyStarted, c.copied) << c.name;
  EXPECT_EQ(host.discarded > 0, c.discards) << c.name;
  EXPECT_EQ(flow.outcome().folder, c.ok ? finalName : fs::path()) << c.name;
}

TEST(AppBackupFlow, StopsCopiesAndStartsAgainOrSaysWhyNot) {
  // The posts expected wherever the flow tried to stop a running machine. The start is expected
  // even after a stop that was refused, dropped or timed out, not just after a copy.
  const std::vector<std::string> stopStart{"stop", "start"};
  const Case cases[] = {
      {"a running TavrinOS", [](ScriptedHost&) {}, std::nullopt, false, false, true,
       "The backup is in " + finalName.string() + ".", stopStart, true, false},
      {"a TavrinOS that was stopped stays stopped",
       [](ScriptedHost& h) { h.state = "stopped"; },
       std::nullopt,
       false,
       false,
       true,
       "The backup is in " + finalName.string() + ".",
       {},
       true,
       false},
      {"a machine that stops with an error", [](ScriptedHost& h) { h.stopsInto = "error"; }, std::nullopt,
       false, false, true, "The backup is in " + finalName.string() + ".", stopStart, true, false},
      {"an error with no machine to stop stays so",
       [](ScriptedHost& h) {
         // The state stays at "error" after an acknowledged stop, which the flow takes to mean
         // that no machine runs: it copies and posts no start.
         h.state = "error";
         h.takesStop = false;
       },
       std::nullopt,
       false,
       false,
       true,
       "The backup is in " + finalName.string() + ".",
       {"stop"},
       true,
       false},
      {"a TavrinOS that never stops", [](ScriptedHost& h) { h.stopsAt.reset(); }, std::nullopt, false, false,
       false, "TavrinOS didn't stop within 150 seconds.", stopStart, false, true},
      {"the host does not acknowledge the word", [](ScriptedHost& h) { h.acksStop = false; }, std::nullopt,
       false, false, false, "Tavrin Host didn't take the word to stop TavrinOS.", stopStart, false, true},
      {"an OS update under way",
       [](ScriptedHost& h) { h.busyWords = HostBusy::osUpdateText; },
       std::nullopt,
       false,
       false,
       false,
       HostBusy::osUpdateText + ".",
       {},
       false,
       false},
      {"a guest update under way",
       [](ScriptedHost& h) { h.busyWords = HostBusy::guestUpdateText; },
       std::nullopt,
       false,
       false,
       false,
       HostBusy::guestUpdateText + ".",
       {},
       false,
       false},
      {"an update that began as stop was posted, so the host dropped it",
       [](ScriptedHost& h) {
         // No update shows when begin() looks; at(1) brings its words after the stop was posted,
         // and the outcome then names the update instead of a dropped stop.
         h.takesStop = false;
         h.busyLater = HostBusy::osUpdateText;
       },
       std::nullopt, false, false, false, HostBusy::osUpdateText + ".", stopStart, false, true},
      {"a stop the host silently dropped", [](ScriptedHost& h) { h.takesStop = false; }, std::nullopt, false,
       false, false, "Tavrin Host didn't stop TavrinOS.", stopStart, false, true},
      {"the host quits",
       [](ScriptedHost& h) { h.hostAlive = false; },
       std::nullopt,
       false,
       false,
       false,
       "Tavrin Host isn't running, so TavrinOS can't be stopped for a backup.",
       {},
       false,
       false},
      {"nothing installed",
       [](ScriptedHost& h) { h.state = "notInstalled"; },
       std::nullopt,
       false,
       false,
       false,
       "TavrinOS is not installed, so there is nothing to back up.",
       {},
       false,
       false},
      {"a folder that cannot be written",
       [](ScriptedHost& h) {
         // The errno becomes the text in brackets. No word is posted, so the folder is tried
         // before the machine is stopped.
         h.prepareFails = CopyFailure{CopyFailure::Kind::cannotWrite, EROFS, ""};
       },
       std::nullopt,
       false,
       false,
       false,
       "Tavrin couldn't write the copy in /media/usb (Read-only file system).",
       {},
       false,
       false},
      {"a folder in the data home",
       [](ScriptedHost& h) {
         h.prepareFails = CopyFailure{CopyFailure::Kind::inDataHome, 0, "/home/u/Tavrin MVP"};
       },
       std::nullopt,
       false,
       false,
       false,
       "A backup can't go inside Tavrin's own data folder, /home/u/Tavrin MVP; choose another folder.",
       {},
       false,
       false},
      {"a volume that fills up", [](ScriptedHost&) {},
       CopyFailure{CopyFailure::Kind::noSpace, ENOSPC, "disk.img"}, false, false, false,
       "There isn't enough free space in /media/usb for a copy of TavrinOS.", stopStart, true, true},
      {"a copy that does not match", [](ScriptedHost&) {},
       CopyFailure{CopyFailure::Kind::mismatch, 0, "disk.img"}, false, false, false,
       "The copy of disk.img didn't match the original.", stopStart, true, true},
      {"the user cancels", [](ScriptedHost&) {}, std::nullopt, true, false, false,
       "The backup was cancelled.", stopStart, true, true},
      {"someone starts TavrinOS during the copy", [](ScriptedHost&) {}, std::nullopt, false, true, false,
       "TavrinOS was started during the copy.", stopStart, true, true},
  };
  for (const auto& c : cases) runCase(c);
}

TEST(AppBackupFlow, ACopyFinishedAfterABootIsRemovedAndCancelWhileStoppingStartsAgain) {
  {
    ScriptedHost host;
    // A stopped machine needs no stop, so begin() goes straight to copying.
    host.state = "stopped";
    Flow flow(host);
    flow.begin("/media/usb", 0);
    ASSERT_EQ(flow.stage(), Flow::Stage::copying);
    // The state still reads "stopped", so the start time, 200 instead of 100, is the sole sign of
    // the boot. No tick follows, so copyFinished() must notice it by itself, even for a copy
    // reported as good.
    host.bootStartedAt = 200;  // a boot that came and went between two ticks
    flow.copyFinished(std::nullopt);
    EXPECT_FALSE(flow.outcome().ok);
    // The copy already has its final name, so it goes through remove() with that path.
    EXPECT_EQ(host.removed, std::vector<fs::path>{finalName});
  }
  {
    ScriptedHost host;
    Flow flow(host);
    flow.begin("/media/usb", 0);
    ASSERT_EQ(flow.stage(), Flow::Stage::stopping);
    // The cancel comes while the stop is still unanswered. After one round of answers the outcome
    // must be told, the start posted and the plan discarded once.
    flow.cancel();
    host.answer(flow, 1);
    EXPECT_EQ(flow.outcome().message, "The backup was cancelled.");
    EXPECT_EQ(host.posted, (std::vector<std::string>{"stop", "start"}));
    EXPECT_EQ(host.discarded, 1);
    EXPECT_FALSE(host.copyStarted);
  }
}

// The host's acknowledgement is what the flow waits for: a stop it acknowledged and left alone
// is told within moments, not after a long wait; a word it never acknowledged is told as such.
TEST(AppBackupFlow, TheHostsAcknowledgementDecidesWhatIsToldAndWhen) {
  // Hides the outer Case; these rows check times and the detail text instead of the recorded
  // calls.
  struct Case {
    const char* name;
    void (*script)(ScriptedHost&);
    double doneBy;  // seconds after begin; the answer to each word comes a second after it
    bool ok;
    double copiedBy;  // when the copy has begun; 0: not checked
    std::string message, detail;
  } cases[] = {
      {"an acknowledged stop that changes nothing", [](ScriptedHost& h) { h.takesStop = false; },
       2 + Flow::settleWithin, false, 0, "Tavrin Host didn't stop TavrinOS.",
       "The partial copy was removed and TavrinOS was started again."},
      {"a stop never acknowledged", [](ScriptedHost& h) { h.acksStop = false; }, 2, false, 0,
       "Tavrin Host didn't take the word to stop TavrinOS.",
       "The partial copy was removed and TavrinOS was started again."},
      {"neither word acknowledged",
       [](ScriptedHost& h) {
         // The refused stop at second 1 brings the start, refused at second 2. The message keeps
         // the first failure and the detail tells of the second.
         h.acksStop = false;
         h.acksStart = false;
       },
       2, false, 0, "Tavrin Host didn't take the word to stop TavrinOS.",
       "The partial copy was removed; Tavrin Host didn't take the word to start TavrinOS again."},
      {"a start never acknowledged after the copy", [](ScriptedHost& h) { h.acksStart = false; }, 400, true,
       0, "The backup is in " + finalName.string() + ".",
       "Tavrin Host didn't take the word to start TavrinOS again; start it from the TavrinOS menu."},
      {"an error with no machine, acknowledged",
       [](ScriptedHost& h) {
         h.state = "error";
         h.takesStop = false;
       },
       // Copied as soon as the state has settled after the acknowledgement.
       400, true, 1 + Flow::settleWithin, "The backup is in " + finalName.string() + ".",
       "TavrinOS was not running before the backup and stays stopped."},
  };
  for (const auto& c : cases) {
    ScriptedHost host;
    host.stopsAt = 12;
    c.script(host);
    Flow flow(host);
    flow.begin("/media/usb", 0);
    EXPECT_EQ(flow.stage(), Flow::Stage::stopping) << c.name << ": nothing is decided before an answer";
    double copiedAt = -1, doneAt = -1;
    for (double t = 1; t <= 400 && flow.stage() != Flow::Stage::done; t += 1) {
      host.at(t);
      host.answer(flow, t);
      flow.tick(t);
      if (flow.stage() == Flow::Stage::copying) {
        copiedAt = t;
        // Every copy that begins here succeeds at once, so a failed outcome can come only from the
        // stop.
        flow.copyFinished(std::nullopt);
      }
      if (flow.stage() == Flow::Stage::done) doneAt = t;
    }
    ASSERT_EQ(flow.stage(), Flow::Stage::done) << c.name;
    // An acknowledged but dropped stop is answered at second 1, given up settleWithin later, and
    // its start is answered one second after that, which gives 2 + settleWithin.
    EXPECT_LE(doneAt, c.doneBy) << c.name;
    if (c.copiedBy > 0) {
      EXPECT_LE(copiedAt, c.copiedBy) << c.name;
    }
    // ok speaks of the backup alone: a refused start after a good copy still gives true, and the
    // detail tells the user to start TavrinOS.
    EXPECT_EQ(flow.outcome().ok, c.ok) << c.name;
    EXPECT_EQ(flow.outcome().message, c.message) << c.name;
    EXPECT_EQ(flow.outcome().detail, c.detail) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::backup::test
