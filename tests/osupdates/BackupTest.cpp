// The start of a run and the copy before the install: every way the backup ends.
#include <fcntl.h>
#include <unistd.h>

#include "base/UniqueFd.h"
#include "osupdates/OSUpdatesFixture.h"

namespace tavrin::test {
namespace {

// Each test scripts the guest's answers, calls run() and moves virtual time on until the run has
// ended or got as far as the script lets it. A run goes from the free space check over the status
// and request answers to a clone of the frozen disk, then to the install, or by the slower way of
// stop, copy and boot. Results are read from the journal, the host log, the commands the guest
// recorded and the small files that stand for the disk and its copy. A silent update-now holds a
// run at the install.
class OSUpdatesBackup : public OSUpdatesFixture {};

// All cases use the same guest and updater, so each run has to give back its activity token and
// clear busy before the next one can start; both are checked right after run() and again at the
// end.
TEST_F(OSUpdatesBackup, ARunThatEndsBeforeTheCopyIsSkippedWithItsReason) {
  struct Case {
    const char* name;
    std::optional<std::string> status;
    std::optional<std::string> requestClear;
    const char* kind;
    const char* reason;
  };
  const Case cases[] = {
      {"no status", std::nullopt, R"({})", "auto", "The App Manager in TavrinOS didn't answer."},
      {"empty status", R"({})", R"({})", "auto", "The App Manager in TavrinOS didn't answer."},
      {"installing", R"({"installed":"1.0.0","update_available":true,"installing":true})", R"({})", "auto",
       "An update is already running in TavrinOS."},
      {"nothing newer", R"({"installed":"1.0.0","update_available":false})", R"({})", "auto",
       "TavrinOS is already up to date."},
      {"request not taken", R"({"installed":"1.0.0","update_available":true})", R"({"error":"no"})", "manual",
       "The update didn't start: Tavrin couldn't take the request."},
      {"request not answered", R"({"installed":"1.0.0","update_available":true})", std::nullopt, "manual",
       "The update didn't start: Tavrin couldn't take the request."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // count() goes over all recorded commands, so those of the previous case have to go first.
    guest->sent.clear();
    guest->answer("update-status", c.status);
    guest->answer("update-request-clear", c.requestClear);
    guest->answer("update-phase", "{}");
    updates->run(c.kind, "1.1.0");
    EXPECT_TRUE(updates->busy);
    EXPECT_EQ(system->activities, 1);
    // Long enough for a command without an answer to time out. Answered commands need no virtual
    // time at all.
    advance(200);
    EXPECT_FALSE(updates->busy);
    EXPECT_EQ(system->activities, 0);
    json j = journal();
    EXPECT_EQ(j["result"], "skipped");
    EXPECT_EQ(j["reason"], c.reason);
    EXPECT_EQ(j["phase"], "done");
    EXPECT_EQ(j["kind"], c.kind);
    EXPECT_EQ(j["target"], "1.1.0");
    // 36 is the length of a UUID as text: 32 hex digits and 4 dashes.
    EXPECT_EQ(j["id"].get<std::string>().size(), 36u);
    // The journal gets its "from" out of the installed version in the status, so the key is absent
    // when no status came or the status was empty.
    EXPECT_EQ(j.contains("from"), c.status && c.status->find("installed") != std::string::npos);
    // Only a manual run clears a request in the guest; an auto run has to go without that command.
    EXPECT_EQ(guest->count("update-request-clear"), std::string(c.kind) == "manual" ? 1u : 0u);
    EXPECT_EQ(guest->count("freeze"), 0u);
    EXPECT_EQ(disk(), "release 1.0.0");
    EXPECT_FALSE(copyExists());
  }
}

// The run ends inside run(), with no time advanced and no status asked for. The result is laid
// over the journal that was there, so copyKeptUntil survives; a run that really starts drops that
// key.
TEST_F(OSUpdatesBackup, TooLittleFreeSpaceEndsAtOnceAndKeepsTheOldJournal) {
  writeJournal({{"channel", "stable"}, {"copyKeptUntil", 5}});
  // 11.6 GB is rounded to 12 in the message, so it names the same figure as free and as needed
  // although the check failed.
  guest->free = 11'600'000'000;
  updates->run("manual", "1.1.0");
  std::string message =
      "Not enough free space on this Mac to keep a copy of TavrinOS during the update (12 GB free, needs 12 "
      "GB).";
  EXPECT_TRUE(logged("TavrinOS update: " + message));
  EXPECT_FALSE(updates->busy);
  json j = journal();
  EXPECT_EQ(j["result"], "skipped");
  EXPECT_EQ(j["reason"], message);
  EXPECT_EQ(j["copyKeptUntil"], 5);
  EXPECT_EQ(guest->count("update-request-clear"), 1u);
  EXPECT_EQ(guest->count("update-status"), 0u);
}

// A free space figure that can't be had is no objection, and the run starts. A stopped guest
// blocks a run before it touches the journal or the log.
TEST_F(OSUpdatesBackup, UnknownFreeSpaceGoesOnAndABlockedRunWritesNothing) {
  guest->free = std::nullopt;
  guest->answer("update-status", std::nullopt);
  updates->run("auto", "1.1.0");
  EXPECT_TRUE(updates->busy);
  // Lets the silent status end the first run, so that busy isn't what blocks the second one.
  advance(200);
  guest->setState(GuestState::stopped);
  // Journal and log are emptied here, so anything found at the end could only come from the
  // blocked run.
  fs::remove(OSUpdates::journalURL());
  clearHostLog();
  updates->run("manual", "1.1.0");
  EXPECT_FALSE(fs::exists(OSUpdates::journalURL()));
  EXPECT_EQ(hostLog(), "");
}

TEST_F(OSUpdatesBackup, ANewRunCarriesOnlyItsKeysOver) {
  writeJournal({{"failedTarget", "0.9.0"},
                {"channel", "latest"},
                {"testersChannel", "latest"},
                {"postponedNight", "2027-01-04"},
                {"copyKeptUntil", 9},
                {"result", "ok"}});
  // Silence keeps the run open. A run that had ended would have written a result of its own, and
  // the check that the old one was dropped would mean nothing.
  guest->answer("update-status", std::nullopt);
  updates->run("auto", "1.1.0");
  // The new journal is on disk by the time run() returns, so no time has to pass before it is
  // read.
  json j = journal();
  for (const char* key : {"failedTarget", "channel", "testersChannel", "id", "kind", "target", "startedAt"})
    EXPECT_TRUE(j.contains(key)) << key;
  for (const char* key : {"postponedNight", "copyKeptUntil", "result"}) EXPECT_FALSE(j.contains(key)) << key;
}

TEST_F(OSUpdatesBackup, TheLiveCopyPausesOnlyForTheCloneAndGoesOnToTheInstall) {
  offer("1.0.0", "1.1.0");
  guest->answer("update-now", std::nullopt);  // stop at the install
  updates->run("manual", "1.1.0");
  // The answers up to the install are posted to the loop and cost no virtual time, which is also
  // why the log line shows 0.0s twice.
  advance(1);
  EXPECT_EQ(guest->pauseCalls, 1);
  EXPECT_EQ(guest->resumeCalls, 1);
  // The install hook runs even when update-now gets no answer, so disk.img already holds 1.1.0 at
  // this point. Only the copy still has the old release.
  EXPECT_EQ(readFile(OSUpdates::copyURL()), "release 1.0.0");
  EXPECT_EQ(guest->sent[0], "update-status");
  EXPECT_EQ(guest->sent[1], "update-request-clear");
  EXPECT_EQ(guest->sent[2].rfind("update-phase ", 0), 0u);
  EXPECT_NE(guest->sent[2].find(" stopping 1.1.0 - -"), std::string::npos);
  EXPECT_EQ(guest->sent[3], "freeze 30");
  // timeouts gets one entry for each entry in sent, so the same index gives the limit that command
  // was sent with.
  EXPECT_EQ(guest->timeouts[3], 30);
  EXPECT_EQ(guest->sent[4], "thaw");
  EXPECT_EQ(guest->timeouts[4], 30);
  EXPECT_EQ(guest->sent[5], "update-now");
  EXPECT_EQ(guest->timeouts[5], 600);
  EXPECT_TRUE(logged("TavrinOS update: disk copied without a shutdown in 0.0s (disk frozen 0.0s)\n"));
  EXPECT_EQ(journal()["phase"], "updating");
  EXPECT_EQ(guest->stopCalls, 0);
}

TEST_F(OSUpdatesBackup, AThawWithoutAnswerStillInstalls) {
  offer("1.0.0", "1.1.0");
  guest->answer("thaw", std::nullopt);
  guest->answer("update-now", std::nullopt);
  updates->run("auto", "1.1.0");
  // The thaw waits out its 30 seconds, and these count as frozen time in the log. The one second
  // more lets the install command go out.
  advance(31);
  EXPECT_TRUE(
      logged("TavrinOS update: disk copied without a shutdown in 30.0s (disk frozen 30.0s); no answer to "
             "thaw, the guest's watchdog thaws it"));
  EXPECT_EQ(guest->count("update-auto"), 1u);
}

// Every way the live copy fails falls back to a stop and a copy with the reason logged.
TEST_F(OSUpdatesBackup, LiveCopyFailuresFallBackToStopAndCopy) {
  // A thaw follows each of these failures, even when the guest didn't confirm the freeze. It gets
  // 15 seconds in that case and 30 once the guest has said it is frozen.
  struct Case {
    const char* name;
    std::optional<std::string> freeze;
    bool pauseFails;
    int cloneError;
    const char* why;
    double thawTimeout;
  };
  const Case cases[] = {
      {"busy", "busy\n", false, 0, "the guest said busy", 15},
      {"silent", std::nullopt, false, 0, "no answer", 15},
      {"not frozen", R"({"frozen":false})", false, 0, R"(the guest said {"frozen":false})", 15},
      {"pause refused", R"({"frozen":true})", true, 0, "the VM didn't pause", 30},
      {"no clone", R"({"frozen":true})", false, EOPNOTSUPP,
       "couldn't copy the disk (Operation not supported)", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back the answers the previous case replaced, so it has to come before this case's own.
    offer("1.0.0", "1.1.0");
    guest->answer("freeze", c.freeze);
    guest->answer("update-now", std::nullopt);
    guest->pauseFails = c.pauseFails;
    system->copy.cloneError = c.cloneError;
    guest->sent.clear();
    // Cleared together with sent, because the thaw's position in sent is used as the index into
    // timeouts.
    guest->timeouts.clear();
    clearHostLog();
    // The fake clone refuses an existing target with EEXIST, so a leftover copy must be out of the
    // way before a clone can work. The content check below shows that it was not kept.
    writeFile(OSUpdates::copyURL(), "stale");
    // The previous case's update-now wrote release 1.1.0 into the disk; without this line that is
    // what would be copied here.
    writeFile(OSUpdates::diskURL(), "release 1.0.0");
    updates->run("manual", "1.1.0");
    // Covers the silent case, where the freeze uses its full 30 seconds before the thaw is sent.
    advance(31);
    auto thaw = std::find(guest->sent.begin(), guest->sent.end(), "thaw");
    ASSERT_NE(thaw, guest->sent.end());
    EXPECT_EQ(guest->timeouts[thaw - guest->sent.begin()], c.thawTimeout);
    EXPECT_TRUE(logged("TavrinOS update: backup without a shutdown didn't work (" + std::string(c.why) +
                       "); stopping TavrinOS for the copy"))
        << hostLog();
    if (c.pauseFails) {
      EXPECT_TRUE(logged("TavrinOS update: no copy in "));
    }
    advance(30);  // stop, copy, boot
    EXPECT_EQ(guest->state(), GuestState::running);
    EXPECT_EQ(readFile(OSUpdates::copyURL()), "release 1.0.0");
    EXPECT_EQ(guest->count("update-now"), 1u);
    EXPECT_EQ(journal()["phase"], "updating");
    // End this run before the next case.
    updates->finish("skipped", std::nullopt);
    system->copy.cloneError = 0;
    guest->pauseFails = false;
  }
}

// The silent freeze ends the live attempt, the clone of the stopped disk is refused too, and the
// full copy is what remains. That is why "copying" comes twice: once for the live attempt and once
// after the stop.
TEST_F(OSUpdatesBackup, StopAndCopyFallsBackToAFullCopyAndPassesItsPhases) {
  offer("1.0.0", "1.1.0");
  guest->answer("freeze", std::nullopt);
  guest->answer("update-auto", std::nullopt);
  system->copy.cloneError = EOPNOTSUPP;
  std::vector<std::string> phases;
  // Takes the place of the fixture's change counter. A phase equal to the last one kept is left
  // out, since the host can be told of several changes within one phase.
  host->changed = [&] {
    json j = journal();
    if (j.contains("phase") && (phases.empty() || phases.back() != j["phase"])) phases.push_back(j["phase"]);
  };
  updates->run("auto", "1.1.0");
  // The freeze takes 30 seconds, the power-off 3 and the boot 20, together 53, so 60 reaches the
  // install.
  advance(60);
  EXPECT_EQ(system->copy.fullCopies, 1);
  EXPECT_EQ(readFile(OSUpdates::copyURL()), "release 1.0.0");
  EXPECT_EQ(phases, (std::vector<std::string>{"copying", "stopping", "copying", "booting", "updating"}));
  EXPECT_TRUE(logged("TavrinOS update: disk copied in 0.0s"));
}

TEST_F(OSUpdatesBackup, FailuresAfterTheGuestWasDisturbedEndFailedWithTheDiskUntouched) {
  struct Case {
    const char* name;
    std::function<void(FakeGuest&, FakeSystem&)> setup;
    const char* reason;
    // Virtual seconds after which the run must have ended. Where the freeze is silent, the first
    // 30 go to it; the rest has to outlast the stop's budget or the wait for a boot that doesn't
    // come.
    double wait;
  };
  const Case cases[] = {
      {"no resume", [](FakeGuest& g, FakeSystem&) { g.resumeFails = true; },
       "TavrinOS didn't continue after the copy, so it was restarted; nothing was updated.", 30},
      {"no clean shutdown",
       [](FakeGuest& g, FakeSystem&) {
         g.answer("freeze", std::nullopt);
         g.ignoresPowerOff = true;
       },
       "TavrinOS didn't shut down cleanly, so nothing was updated.", 30 + 15 + 91},
      {"no copy at all",
       [](FakeGuest& g, FakeSystem& s) {
         g.answer("freeze", std::nullopt);
         s.copy.cloneError = EOPNOTSUPP;
         s.copy.fullCopyError = ENOSPC;
       },
       "Couldn't copy TavrinOS before the update (No space left on device), so nothing was updated.", 60},
      {"no boot after the copy",
       [](FakeGuest& g, FakeSystem&) {
         g.answer("freeze", std::nullopt);
         // The guest then stays in starting for good, and only the updater's own deadline can end
         // the run.
         g.bootsAfter = std::nullopt;
       },
       "TavrinOS did not start after the copy; nothing was updated.", 60 + 602},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new guest and system, because the failure switches and call counts would
    // carry over. The calls still pair up with the ones the test framework makes around the body.
    TearDown();
    SetUp();
    offer("1.0.0", "1.1.0");
    // Runs after offer(), so that a case can replace the answers set there.
    c.setup(*guest, *system);
    updates->run("manual", "1.1.0");
    advance(c.wait);
    json j = journal();
    EXPECT_EQ(j["result"], "failed");
    EXPECT_EQ(j["reason"], c.reason);
    EXPECT_FALSE(updates->busy);
    EXPECT_FALSE(copyExists());
    EXPECT_EQ(disk(), "release 1.0.0");
    EXPECT_EQ(guest->count("update-now"), 0u);
  }
}

// The failed run is over, but it leaves a wait behind that starts the guest once it has stopped.
// The fake stays in stopping after the missed power-off until the test sets another state.
TEST_F(OSUpdatesBackup, AGuestThatPowersOffLateIsStartedWithinFiveMinutes) {
  offer("1.0.0", "1.1.0");
  guest->answer("freeze", std::nullopt);
  guest->ignoresPowerOff = true;
  updates->run("auto", "1.1.0");
  advance(30 + 15 + 91);
  EXPECT_EQ(journal()["result"], "failed");
  EXPECT_EQ(guest->state(), GuestState::stopping);
  int starts = guest->startCalls;
  advance(100);
  guest->setState(GuestState::stopped);
  advance(5);
  EXPECT_EQ(guest->startCalls, starts + 1);
  // Goes past the five minutes. startCalls also counts calls that change nothing, so a second
  // start would show even with the guest running.
  advance(400);
  EXPECT_EQ(guest->startCalls, starts + 1);
}

TEST_F(OSUpdatesBackup, OtherHostWorkStopsTheRunBeforeTheCopy) {
  offer("1.0.0", "1.1.0");
  bool quitting = false;
  host->other = [&] { return quitting; };
  // Replaces the install hook from offer(). The flag turns while the request is being cleared,
  // after run() let the run in, so the run has to ask the host again before it freezes the disk.
  guest->onCommand = [&](const std::string& c) {
    if (c == "update-request-clear") quitting = true;
  };
  updates->run("manual", "1.1.0");
  advance(5);
  EXPECT_EQ(journal()["result"], "skipped");
  EXPECT_EQ(journal()["reason"], "Tavrin quit before the update started; nothing changed.");
  EXPECT_EQ(guest->count("freeze"), 0u);
}

// The whole list of answers is compared each time, so a callback that ran twice would show up as
// an extra entry.
TEST_F(OSUpdatesBackup, WhenRunningAnswersOnceAndAtOnceForAnError) {
  std::vector<bool> answers;
  guest->setState(GuestState::error);
  // An error state is answered before the call returns; the check below advances no time.
  updates->whenRunning(loop->now() + 600, [&](bool r) { answers.push_back(r); });
  EXPECT_EQ(answers, std::vector<bool>{false});
  guest->setState(GuestState::starting);
  updates->whenRunning(loop->now() + 600, [&](bool r) { answers.push_back(r); });
  advance(10);
  guest->setState(GuestState::running);
  advance(10);
  EXPECT_EQ(answers, (std::vector<bool>{false, true}));
  // setState() schedules no boot, so the guest stays in starting until the deadline 600 seconds
  // ahead has passed.
  guest->setState(GuestState::starting);
  updates->whenRunning(loop->now() + 600, [&](bool r) { answers.push_back(r); });
  advance(603);
  EXPECT_EQ(answers, (std::vector<bool>{false, true, false}));
}

TEST_F(OSUpdatesBackup, AFullCopyRunsOnlyWhenItLeavesTheGuestRoomToStart) {
  struct Case {
    const char* name;
    int64_t allocated, free;
    bool copies;
  };
  // The first case leaves 12.0 - 10.0 = 2.0 GB and is copied. The second leaves 12.4 - 10.5 = 1.9
  // GB and is refused, although more is free. With -1 the size query fails, and an unknown size
  // doesn't hold the copy back.
  const Case cases[] = {
      {"fits", 10'000'000'000, 12'000'000'000, true},
      {"leaves less than the start minimum", 10'500'000'000, 12'400'000'000, false},
      {"allocated size unknown", -1, 12'000'000'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    offer("1.0.0", "1.1.0");
    guest->answer("freeze", std::nullopt);
    guest->answer("update-now", std::nullopt);
    guest->free = c.free;
    system->copy.cloneError = EOPNOTSUPP;
    system->copy.allocated = c.allocated;
    updates->run("manual", "1.1.0");
    advance(60);
    EXPECT_EQ(system->copy.fullCopies, c.copies ? 1 : 0);
    // A run that was copied waits at the silent update-now, so it has no result to check yet.
    if (c.copies) continue;
    EXPECT_EQ(journal()["result"], "failed");
    // The refusal reads like a full disk (ENOSPC), though fullCopies shows that no copy was tried.
    EXPECT_EQ(journal()["reason"],
              "Couldn't copy TavrinOS before the update (No space left on device), so nothing was updated.");
    EXPECT_EQ(guest->state(), GuestState::running) << "started again";
    EXPECT_FALSE(copyExists());
  }
}

// The full copy of a large sparse image runs off the loop: timers, posted work and the status
// line go on while it copies.
TEST_F(OSUpdatesBackup, TheLoopAnswersWhileAFullCopyRuns) {
  // 8 GiB long with data in three places only, so the image takes little room where sparse files
  // are supported. The piece at size / 3 is read back from the copy later.
  const off_t size = off_t(8) << 30;
  {
    UniqueFd fd(::open(OSUpdates::diskURL().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), size), 0);
    for (off_t at : {off_t(0), size / 3, size - 4096}) ASSERT_EQ(::pwrite(fd.get(), "data", 4, at), 4);
  }
  system->real = realDiskCopy();
  offer("1.0.0", "1.1.0");
  // The hook from offer() would overwrite the sparse image with a short text at update-now.
  guest->onCommand = nullptr;
  guest->answer("freeze", std::nullopt);
  guest->answer("update-now", std::nullopt);
  {
    // The worker thread reads held under this mutex. While it is set, work given to background()
    // stays parked.
    std::lock_guard<std::mutex> lock(system->mutex);
    system->held = true;
  }
  updates->run("manual", "1.1.0");
  // On a volume that clones, the clone is taken and there is no full copy to watch.
  const fs::path probe = OSUpdates::dir() / "probe.img";
  fs::create_directories(OSUpdates::dir());
  writeFile(OSUpdates::dir() / "probe-source.img", "x");
  if (system->real->clone(OSUpdates::dir() / "probe-source.img", probe))
    GTEST_SKIP() << "this volume clones: no full copy to watch";
  fs::remove(OSUpdates::dir() / "probe-source.img");
  // This must be the loop's own advance(). The fixture's one waits after each second until no disk
  // work is in flight, which can't come about while the work is held.
  loop->advance(60);
  ASSERT_EQ(system->inFlight, 1) << "the full copy runs off the loop";
  EXPECT_EQ(journal()["phase"], "copying");
  int ticks = 0;
  auto timer = loop->every(1, [&] { ++ticks; });
  bool posted = false;
  loop->post([&] { posted = true; });
  loop->advance(5);
  timer->invalidate();
  EXPECT_EQ(ticks, 5);
  EXPECT_TRUE(posted);
  EXPECT_EQ(updates->statusText(), "Updating TavrinOS to 1.1.0…");
  EXPECT_EQ(guest->state(), GuestState::stopped);
  system->release();
  // Brings the copy's result back to the loop without a virtual second passing, so the 20 second
  // boot is still ahead.
  settle();
  EXPECT_EQ(journal()["phase"], "booting");
  EXPECT_EQ(fs::file_size(OSUpdates::copyURL()), static_cast<uintmax_t>(size));
  UniqueFd copy(::open(OSUpdates::copyURL().c_str(), O_RDONLY | O_CLOEXEC));
  char buf[4] = {};
  EXPECT_EQ(::pread(copy.get(), buf, 4, size / 3), 4);
  EXPECT_EQ(std::string(buf, 4), "data");
  advance(30);
  EXPECT_EQ(journal()["phase"], "updating");
}

// After the failed resume the forced stop ends through onTimeout and its completion doesn't run.
// The run has to end on that path too, or busy would stay set.
TEST_F(OSUpdatesBackup, AMachineThatNeitherResumesNorStopsStillEndsTheRun) {
  offer("1.0.0", "1.1.0");
  guest->resumeFails = true;
  guest->forcedStopFails = true;
  updates->run("manual", "1.1.0");
  advance(30);
  EXPECT_EQ(journal()["result"], "failed");
  EXPECT_EQ(journal()["reason"],
            "TavrinOS didn't continue after the copy and couldn't be stopped; nothing was updated.");
  EXPECT_FALSE(updates->busy);
  EXPECT_FALSE(copyExists());
}

TEST_F(OSUpdatesBackup, ASecondAbandonReplacesTheFirstOnesWaitForTheStop) {
  guest->setState(GuestState::stopping);
  updates->abandon("first");
  advance(10);
  updates->abandon("second");
  guest->setState(GuestState::stopped);
  advance(5);
  EXPECT_EQ(guest->state(), GuestState::starting);
  int starts = guest->startCalls;
  // The guest is stopped again within the five minutes, for something else: no wait is left
  // to start it.
  guest->setState(GuestState::stopped);
  // The boot timer of the start above finds the guest no longer starting and leaves it alone, so a
  // rise in startCalls could only come from a wait that was left over.
  advance(60);
  EXPECT_EQ(guest->startCalls, starts);
}

}  // namespace
}  // namespace tavrin::test
