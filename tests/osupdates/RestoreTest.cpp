// The put-back of the copy, the end of a run, and what a launch does with the journal a
// quit or a crash left: disk.img holds the old or the new state whole, and a copy that is
// the only good state is kept.
#include "osupdates/OSUpdatesFixture.h"

namespace tavrin::test {
namespace {

class OSUpdatesRestore : public OSUpdatesFixture {
 protected:
  // A run cut at `phase`: the state a killed host leaves.
  void leftAt(const std::string& phase, bool copy, const std::string& diskText) {
    writeJournal({{"id", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                  {"kind", "manual"},
                  {"target", "1.4.0"},
                  {"phase", phase},
                  {"updateStartedAt", loop->now() - 100}});
    writeFile(OSUpdates::diskURL(), diskText);
    if (copy) writeFile(OSUpdates::copyURL(), "release 1.3.0");
  }
  // The launch order of the host: put back, start the guest, start the scheduler.
  void launch() {
    guest->setState(GuestState::stopped);
    updates->prepareBoot();
    guest->start();
    updates->start();
  }
};

TEST_F(OSUpdatesRestore, ALaunchFinishesOrResumesWhatTheJournalLeft) {
  struct Case {
    const char* phase;
    bool copy;
    const char* diskBefore;
    const char* result;  // nullptr: still running after the launch
    const char* diskAfter;
    bool copyAfter;
  };
  const Case cases[] = {
      {"stopping", false, "release 1.3.0", "skipped", "release 1.3.0", false},
      {"copying", true, "release 1.3.0", "skipped", "release 1.3.0", false},
      {"booting", true, "release 1.3.0", "skipped", "release 1.3.0", false},
      {"updating", true, "release 1.4.0 half", nullptr, "release 1.4.0 half", true},
      {"verifying", true, "release 1.4.0", nullptr, "release 1.4.0", true},
      {"restoring", true, "release 1.4.0 broken", "restored", "release 1.3.0", false},
      {"restoring", false, "release 1.3.0", "restored", "release 1.3.0", false},
      {"done", true, "release 1.4.0", nullptr, "release 1.4.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.phase) + (c.copy ? " with copy" : ""));
    TearDown();
    SetUp();
    leftAt(c.phase, c.copy, c.diskBefore);
    if (std::string(c.phase) == "done")
      updates->save({{"result", "ok"}, {"copyKeptUntil", loop->now() + 1000}});
    guest->setState(GuestState::stopped);
    updates->prepareBoot();
    // An interrupted put-back is complete before the guest first starts.
    if (std::string(c.phase) == "restoring") {
      EXPECT_EQ(disk(), c.diskAfter);
      EXPECT_EQ(journal()["phase"], "done");
    }
    guest->start();
    updates->start();
    if (c.result) {
      EXPECT_EQ(journal()["result"], c.result);
      EXPECT_FALSE(updates->busy);
    } else if (std::string(c.phase) != "done") {
      EXPECT_TRUE(updates->busy);
      EXPECT_TRUE(logged("TavrinOS update: resuming after a Host restart"));
      EXPECT_EQ(updates->statusText(), "Updating TavrinOS to 1.4.0…");
    }
    EXPECT_EQ(disk(), c.diskAfter);
    EXPECT_EQ(copyExists(), c.copyAfter);
  }
  // The reasons of the launch endings.
  TearDown();
  SetUp();
  leftAt("copying", true, "release 1.3.0");
  launch();
  EXPECT_EQ(journal()["reason"], "Tavrin stopped before the update started; nothing changed.");
  TearDown();
  SetUp();
  leftAt("restoring", false, "release 1.3.0");
  launch();
  EXPECT_EQ(journal()["reason"], "The update did not finish.");
}

TEST_F(OSUpdatesRestore, AResumedInstallIsMonitoredFromItsOwnStartAndEndsWhole) {
  // Verified anew: the guest reports the target.
  leftAt("verifying", true, "release 1.4.0");
  guest->answer("update-status", json{{"installed", "1.4.0"}}.dump());
  guest->answer("update-phase", "{}");
  launch();
  loop->advance(21);
  EXPECT_EQ(journal()["result"], "ok");
  EXPECT_EQ(disk(), "release 1.4.0");
  EXPECT_TRUE(copyExists());

  // A guest that does not come back is put back.
  TearDown();
  SetUp();
  leftAt("updating", true, "release 1.4.0 half");
  guest->bootFails = true;
  launch();
  loop->advance(30);
  EXPECT_EQ(journal()["reason"], "TavrinOS did not start again during the update.");
  EXPECT_EQ(journal()["result"], "restored");
  EXPECT_EQ(disk(), "release 1.3.0");

  // The 90 minutes count from the install command of the run, not from the launch.
  TearDown();
  SetUp();
  leftAt("updating", true, "release 1.4.0 half");
  updates->save({{"updateStartedAt", loop->now() - 5'390}});
  guest->answer("update-status", json{{"installing", true}}.dump());
  launch();
  loop->advance(40);
  EXPECT_EQ(journal()["reason"], "The update was still running after 90 minutes.");
  loop->advance(30);
  EXPECT_EQ(disk(), "release 1.3.0");
}

// The replaced image keeps a second name while the guest is down, so the put-back's rename
// frees nothing; it goes once the guest is up, and one a crash left goes at the next launch.
TEST_F(OSUpdatesRestore, TheReplacedImageIsKeptUntilTheGuestIsUp) {
  leftAt("verifying", true, "release 1.4.0 broken");
  guest->answer("update-log", "the guest's update log\n");
  updates->busy = true;
  updates->restore("The installer stopped before it finished.");
  advance(5);  // stopped (3 s), put back, starting
  EXPECT_EQ(disk(), "release 1.3.0");
  ASSERT_EQ(guest->state(), GuestState::starting);
  EXPECT_EQ(readFile(OSUpdates::replacedURL()), "release 1.4.0 broken");
  advance(30);
  EXPECT_EQ(guest->state(), GuestState::running);
  EXPECT_FALSE(fs::exists(OSUpdates::replacedURL()));
  EXPECT_EQ(journal()["result"], "restored");

  // The put-back at a launch, and a link left over by a host that died.
  for (const char* phase : {"restoring", "done"}) {
    SCOPED_TRACE(phase);
    TearDown();
    SetUp();
    leftAt(phase, std::string(phase) == "restoring", "release 1.4.0 broken");
    writeFile(OSUpdates::replacedURL(), "an older image");
    launch();
    if (std::string(phase) == "restoring")
      EXPECT_EQ(readFile(OSUpdates::replacedURL()), "release 1.4.0 broken");
    else
      EXPECT_TRUE(fs::exists(OSUpdates::replacedURL())) << "not while the guest is down";
    advance(30);
    EXPECT_EQ(guest->state(), GuestState::running);
    EXPECT_FALSE(fs::exists(OSUpdates::replacedURL()));
  }
}

TEST_F(OSUpdatesRestore, APutBackThatFailsKeepsTheCopyAsTheOnlyGoodState) {
  leftAt("verifying", true, "release 1.4.0 broken");
  updates->busy = true;
  system->copy.replaceError = EXDEV;
  updates->restore("The installer stopped before it finished.");
  loop->advance(60);
  json j = journal();
  EXPECT_EQ(j["result"], "failed");
  EXPECT_EQ(
      j["reason"],
      "The installer stopped before it finished. The copy could not be put back (Invalid cross-device link); "
      "it is kept.");
  EXPECT_TRUE(
      logged("TavrinOS update: could not put the copy back (Invalid cross-device link); copy kept at " +
             OSUpdates::copyURL().string()));
  EXPECT_EQ(guest->state(), GuestState::running);
  // Kept by every tick, and no later run may replace it.
  loop->advance(3 * 86'400);
  updates->dropOldCopy();
  EXPECT_TRUE(copyExists());
  EXPECT_EQ(updates->blocked(), "a copy of TavrinOS from a failed update is kept");
  offer("1.3.0", "1.4.0");
  updates->run("manual", "1.4.0");
  EXPECT_EQ(readFile(OSUpdates::copyURL()), "release 1.3.0");
}

TEST_F(OSUpdatesRestore, APutBackThatFailsAtLaunchIsTriedAgainAtTheNext) {
  leftAt("restoring", true, "release 1.4.0 broken");
  system->copy.replaceError = EIO;
  launch();
  EXPECT_TRUE(logged("TavrinOS update: could not put the copy back (Input/output error)"));
  EXPECT_EQ(journal()["phase"], "restoring");
  updates->dropOldCopy();
  EXPECT_TRUE(copyExists());
  EXPECT_TRUE(updates->blocked());
  system->copy.replaceError = 0;
  updates = std::make_shared<OSUpdates>(loop, guest, system);
  launch();
  EXPECT_EQ(disk(), "release 1.3.0");
  EXPECT_EQ(journal()["result"], "restored");
  EXPECT_TRUE(logged("TavrinOS update: put the copy back after a restart"));
}

TEST_F(OSUpdatesRestore, ARestoreWhileStoppingWaitsAndWithoutALogAnswerKeepsTheOldLog) {
  leftAt("updating", true, "release 1.4.0 broken");
  writeFile(OSUpdates::failureLogURL(), "older log");
  guest->setState(GuestState::stopping);
  updates->busy = true;
  updates->restore("TavrinOS stopped during the update.");
  loop->advance(12);
  EXPECT_EQ(guest->stopCalls, 0);
  guest->setState(GuestState::stopped);
  loop->advance(5);
  EXPECT_EQ(guest->stopCalls, 1);
  EXPECT_EQ(disk(), "release 1.3.0");
  EXPECT_EQ(readFile(OSUpdates::failureLogURL()), "older log");
  EXPECT_EQ(journal()["result"], "restored");
  EXPECT_EQ(journal()["failedTarget"], "1.4.0");
}

TEST_F(OSUpdatesRestore, FinishWritesOneEndAndAdvancesAFirstSetupRun) {
  fs::create_directories(OSUpdates::dir());
  writeFile(OSUpdates::firstSetupURL(), R"({"state":"running"})");
  updates->busy = true;
  updates->finish("ok", std::nullopt);
  EXPECT_TRUE(logged("TavrinOS update finished: ok\n"));
  EXPECT_TRUE(journal()["reason"].is_null());
  EXPECT_EQ(json::parse(readFile(OSUpdates::firstSetupURL()))["state"], "done");
  writeFile(OSUpdates::firstSetupURL(), R"({"state":"wanted"})");
  updates->finish("skipped", "Why.");
  EXPECT_TRUE(logged("TavrinOS update finished: skipped — Why.\n"));
  EXPECT_EQ(json::parse(readFile(OSUpdates::firstSetupURL()))["state"], "wanted");
}

TEST_F(OSUpdatesRestore, TheCopyIsDroppedOnlyWhenItsTimeHasCome) {
  writeFile(OSUpdates::copyURL(), "release 1.3.0");
  writeJournal({{"phase", "done"}, {"result", "ok"}, {"copyKeptUntil", loop->now() + 100}});
  updates->dropOldCopy();
  EXPECT_TRUE(copyExists());
  loop->advance(101);
  updates->dropOldCopy();
  EXPECT_FALSE(copyExists());
  EXPECT_TRUE(journal()["copyKeptUntil"].is_null());
  EXPECT_TRUE(logged("TavrinOS update: dropped the copy from before the last update"));
  // After a skipped run (no keep time) it goes at once; never while busy.
  writeFile(OSUpdates::copyURL(), "release 1.3.0");
  writeJournal({{"phase", "done"}, {"result", "skipped"}});
  updates->busy = true;
  updates->dropOldCopy();
  EXPECT_TRUE(copyExists());
  updates->busy = false;
  updates->dropOldCopy();
  EXPECT_FALSE(copyExists());
}

}  // namespace
}  // namespace tavrin::test
