// The install, its monitor and the verification of the result: every ending.
#include "osupdates/OSUpdatesFixture.h"

namespace tavrin::test {
namespace {

// Drives a whole update against the scripted guest. The loop must be advanced before a test looks
// at results, because FakeGuest hands over its answers through the loop and not inside the call
// that asked.
class OSUpdatesInstall : public OSUpdatesFixture {
 protected:
  // A run up to the install, with the live copy taken.
  void runToInstall(const char* kind = "manual") {
    updates->run(kind, "1.4.0");
    loop->advance(1);
  }
};

// The copy is taken before update-now reaches the guest, and the fake guest rewrites disk.img on
// that command. That is why disk.img ends as 1.4.0 while the copy still holds 1.3.0.
TEST_F(OSUpdatesInstall, AVerifiedInstallKeepsTheCopyForADayAndEndsOk) {
  offer("1.3.0", "1.4.0");
  installs({{"installed", "1.4.0"}, {"receipt", "pinned"}});
  // An earlier failure of the same target is planted so that the null failedTarget at the end
  // proves a success clears it.
  writeJournal({{"failedTarget", "1.4.0"}});
  writeFile(OSUpdates::diskURL(), "release 1.3.0");
  runToInstall();
  loop->advance(15);
  json j = journal();
  EXPECT_EQ(j["result"], "ok");
  EXPECT_TRUE(j["reason"].is_null());
  EXPECT_TRUE(j["failedTarget"].is_null());
  EXPECT_DOUBLE_EQ(j["copyKeptUntil"].get<double>(), j["finishedAt"].get<double>() + 86'400);
  EXPECT_EQ(j["from"], "1.3.0");
  EXPECT_TRUE(logged("TavrinOS update: 1.4.0 installed and answering"));
  // The newline is part of the match: a reason logged after "ok" would break it.
  EXPECT_TRUE(logged("TavrinOS update finished: ok\n"));
  EXPECT_EQ(disk(), "release 1.4.0");
  EXPECT_EQ(readFile(OSUpdates::copyURL()), "release 1.3.0");
  EXPECT_FALSE(updates->busy);
  EXPECT_EQ(system->activities, 0);
  // The guest heard each phase and the end.
  std::vector<std::string> phases;
  // "update-phase " has 13 characters, the run's id 36 and the space after it 1, so 50 characters
  // go and the phase, target, result and reason code stay.
  for (const auto& c : guest->sent)
    if (c.rfind("update-phase ", 0) == 0) phases.push_back(c.substr(50));
  EXPECT_EQ(phases, (std::vector<std::string>{"stopping 1.4.0 - -", "updating 1.4.0 - -",
                                              "verifying 1.4.0 - -", "done 1.4.0 ok -"}));
  EXPECT_EQ(http->count(TavrinShared::localUXHealthURL()), 1u);
  EXPECT_EQ(http->requests()[0].timeout, 5);
}

// All cases share one updater, so each run also depends on the one before having ended with `busy`
// false and no copy left.
TEST_F(OSUpdatesInstall, AnInstallThatDoesNotStartIsSkippedAndTheCopyGoes) {
  struct Case {
    std::optional<std::string> answer;
    const char* reason;
  };
  // The cases fix the precedence of the wording: error wins over note, note over skipped, skipped
  // over "already up to date", and the general sentence comes last.
  const Case cases[] = {
      {R"({"started":false,"update_available":false})", "The update didn't start: already up to date."},
      {R"({"started":false})", "The update didn't start: the App Manager didn't start it."},
      {std::nullopt, "The update didn't start: the App Manager didn't start it."},
      {R"({"error":"disk busy","note":"n","skipped":"s"})", "The update didn't start: disk busy."},
      {R"({"note":"n","skipped":"s"})", "The update didn't start: n."},
      {R"({"skipped":"s","update_available":false})", "The update didn't start: s."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    offer("1.3.0", "1.4.0");
    guest->answer("update-now", c.answer);
    // offer() has just installed a hook that writes the new release into disk.img. It is removed
    // after every offer(), since here no install takes place.
    guest->onCommand = nullptr;
    runToInstall();
    // A refusal is answered at once, but the silent case fails only when the command's own timeout
    // has passed, so every case gets 600 s.
    loop->advance(600);
    EXPECT_EQ(journal()["result"], "skipped");
    EXPECT_EQ(journal()["reason"], c.reason);
    EXPECT_FALSE(copyExists());
    EXPECT_FALSE(updates->busy);
  }
}

// Silence alone doesn't mean that nothing started. The status answers decide: `installing` keeps
// the run and its copy alive, where the same silence with an idle guest ends as skipped.
TEST_F(OSUpdatesInstall, AnInstallCommandWithoutAnAnswerIsMonitoredWhenTheGuestSaysInstalling) {
  offer("1.3.0", "1.4.0");
  guest->answer("update-now", std::nullopt);
  writeFile(OSUpdates::diskURL(), "release 1.3.0");
  runToInstall();
  // The command's answer is lost, but the guest is installing.
  guest->answers("update-status", {json{{"installing", true}}.dump(), json{{"installing", true}}.dump(),
                                   json{{"installed", "1.4.0"}, {"receipt", "pinned"}}.dump()});
  writeFile(OSUpdates::diskURL(), "release 1.4.0");
  loop->advance(600);
  EXPECT_TRUE(updates->busy);
  EXPECT_TRUE(copyExists()) << "the copy stays while the guest installs";
  loop->advance(60);
  EXPECT_EQ(journal()["result"], "ok");
  EXPECT_EQ(readFile(OSUpdates::copyURL()), "release 1.3.0");
}

// An auto run sends update-auto in place of update-now, and `quick` comes from the guest's answer
// to it.
TEST_F(OSUpdatesInstall, QuickIsRecordedForAnAutoInstall) {
  offer("1.3.0", "1.4.0");
  guest->answer("update-auto", R"({"started":true,"quick":true})");
  installs({{"installed", "1.4.0"}});
  runToInstall("auto");
  EXPECT_EQ(journal()["quick"], true);
  EXPECT_EQ(guest->count("update-now"), 0u);
}

// Every failed install is put back: disk.img holds the old release again.
TEST_F(OSUpdatesInstall, FailedInstallsArePutBackWithTheirReason) {
  struct Case {
    json status;
    const char* reason;
  };
  // Failure text from the installer wins even if the release number matches. A failure without
  // text falls through to the version sentence, as in the fourth case, and a partial receipt fails
  // an install whose number is right.
  const Case cases[] = {
      {{{"failed", true}, {"failure_reason", "disk full"}, {"installed", "1.4.0"}},
       "The installer said: disk full"},
      {{{"interrupted", true}, {"installed", "1.3.0"}}, "The installer stopped before it finished."},
      {{{"installed", "1.3.9"}}, "TavrinOS reports 1.3.9 instead of 1.4.0."},
      {{{"failed", true}, {"installed", "1.4.0"}}, "TavrinOS reports 1.4.0 instead of 1.4.0."},
      {json::object(), "TavrinOS reports no installed release instead of 1.4.0."},
      {{{"installed", "1.4.0"}, {"receipt", "partial"}},
       "Part of the update didn't install (the install read back as partial)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // A fresh guest and updater for each case; otherwise forcedStops would add up over the cases
    // and the check for exactly 1 would fail.
    TearDown();
    SetUp();
    // SetUp() wrote 1.0.0, so the old release must be in place before the run copies it.
    writeFile(OSUpdates::diskURL(), "release 1.3.0");
    offer("1.3.0", "1.4.0");
    installs(c.status);
    runToInstall();
    loop->advance(15 + 1);
    EXPECT_TRUE(logged(std::string("TavrinOS update failed: ") + c.reason));
    // Putting back takes a forced stop of 3 s and a boot of 20 s in FakeGuest; 30 s covers these
    // 23.
    loop->advance(30);
    json j = journal();
    EXPECT_EQ(j["result"], "restored");
    EXPECT_EQ(j["reason"], c.reason);
    EXPECT_EQ(j["failedTarget"], "1.4.0");
    EXPECT_EQ(disk(), "release 1.3.0");
    EXPECT_FALSE(copyExists());
    EXPECT_EQ(readFile(OSUpdates::failureLogURL()), "the guest's update log\n");
    EXPECT_EQ(guest->forcedStops, 1);
    EXPECT_EQ(guest->state(), GuestState::running);
    EXPECT_FALSE(updates->busy);
  }
}

// The accepted number comes from the guest's status, not from disk.img: 1.4.1 passes for target
// 1.4.0, while 1.3.9 in the cases above is put back.
TEST_F(OSUpdatesInstall, ANewerReleaseThanTheTargetIsAccepted) {
  offer("1.3.0", "1.4.0");
  installs({{"installed", "1.4.1"}});
  runToInstall();
  loop->advance(15);
  EXPECT_TRUE(logged("TavrinOS update: 1.4.1 installed (newer than 1.4.0, cut during the copy)"));
  EXPECT_EQ(journal()["result"], "ok");
}

TEST_F(OSUpdatesInstall, SilenceUpTo600SecondsIsToleratedAndLongerRestores) {
  offer("1.3.0", "1.4.0");
  // The first answer serves the run's own question before the install; the silence begins with the
  // monitor. `offered` is filled by offer(), which therefore has to come first.
  std::deque<std::optional<std::string>> statuses{offered.dump()};
  // 590 seconds of silence: 39 polls at 15 s plus the first.
  for (int i = 0; i < 40; ++i) statuses.push_back(std::nullopt);
  statuses.push_back(json{{"installed", "1.4.0"}}.dump());
  guest->answers("update-status", statuses);
  runToInstall();
  // Reckoned at 135 s for a silent poll, 40 of them take 5,400 s, far beyond the tolerated 600, so
  // the good answer queued behind them comes too late.
  loop->advance(40 * 135.0);
  EXPECT_EQ(journal()["result"], "restored");
  EXPECT_EQ(journal()["reason"], "TavrinOS stopped answering during the update.");

  TearDown();
  SetUp();
  offer("1.3.0", "1.4.0");
  statuses = {offered.dump()};
  for (int i = 0; i < 4; ++i) statuses.push_back(std::nullopt);
  statuses.push_back(json{{"installed", "1.4.0"}}.dump());
  guest->answers("update-status", statuses);
  runToInstall();
  // Four silent polls take 4 * 135 = 540 s, which stays under 600; the extra 60 s leave room for
  // the answered poll and the verification.
  loop->advance(4 * 135.0 + 60);
  EXPECT_EQ(journal()["result"], "ok");
}

TEST_F(OSUpdatesInstall, AnInstallStillRunningAfter90MinutesOrAStoppedGuestRestores) {
  offer("1.3.0", "1.4.0");
  // The last answer of a queue stays, so the guest reports `installing` for as long as it is
  // asked.
  guest->answers("update-status", {offered.dump(), json{{"installing", true}}.dump()});
  runToInstall();
  loop->advance(5'400);
  EXPECT_FALSE(journal().contains("result"));
  // One more poll passes the limit of 90 * 60 = 5,400 s. The reason is in the journal before the
  // guest has been stopped and booted again.
  loop->advance(20);
  EXPECT_EQ(journal()["reason"], "The update was still running after 90 minutes.");

  TearDown();
  SetUp();
  offer("1.3.0", "1.4.0");
  guest->answers("update-status", {offered.dump(), json{{"installing", true}}.dump()});
  runToInstall();
  guest->setState(GuestState::error);
  loop->advance(20);
  EXPECT_EQ(journal()["reason"], "TavrinOS stopped during the update.");
  loop->advance(10);
  EXPECT_EQ(journal()["result"], "restored");
  // The release in offer() is what the guest reports, not what the disk holds. disk.img had
  // SetUp's 1.0.0 when the copy was made, so that is what comes back.
  EXPECT_EQ(disk(), "release 1.0.0");
}

TEST_F(OSUpdatesInstall, TheHealthProbeRetriesForFiveMinutes) {
  offer("1.3.0", "1.4.0");
  installs({{"installed", "1.4.0"}});
  http->answer(TavrinShared::localUXHealthURL(), 503);
  runToInstall();
  // The first 15 s lead to the verification and the next 240 lie inside the 300 s of retries, so
  // an unhealthy answer hasn't ended the run yet.
  loop->advance(15 + 240);
  EXPECT_FALSE(journal().contains("result"));
  http->answer(TavrinShared::localUXHealthURL(), 200);
  loop->advance(10);
  EXPECT_EQ(journal()["result"], "ok");

  TearDown();
  SetUp();
  offer("1.3.0", "1.4.0");
  installs({{"installed", "1.4.0"}});
  http->answer(TavrinShared::localUXHealthURL(), 503);
  runToInstall();
  // 295 s of failed probes are still within the limit; the 20 s that follow carry it past 300 and
  // the install counts as failed.
  loop->advance(15 + 295);
  EXPECT_FALSE(journal().contains("result"));
  loop->advance(20);
  EXPECT_EQ(journal()["reason"], "Tavrin 1.4.0 was installed, but the Tavrin window didn't answer.");
  loop->advance(30);
  EXPECT_EQ(journal()["result"], "restored");
}

// verify() is called without a run, so the test sets `busy` and the journal itself. With no target
// to compare against, even a plausible release number fails, and the sentence says "the new
// release" where the number would stand.
TEST_F(OSUpdatesInstall, AJournalWithoutTargetNeverVerifies) {
  offer("1.3.0", "1.4.0");
  updates->busy = true;
  writeJournal({{"id", "X"}});
  updates->verify({{"installed", "1.4.0"}});
  EXPECT_EQ(journal()["reason"], "TavrinOS reports 1.4.0 instead of the new release.");
}

}  // namespace
}  // namespace tavrin::test
