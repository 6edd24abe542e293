// The scheduler on virtual time: the inbox, waiting requests, the night rules, the heads-up,
// testers and the first setup.
#include <sstream>

#include "osupdates/OSUpdatesFixture.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrin::test {
namespace {

// Each test drives tick() by hand or lets start() do it, with the guest's answers scripted
// beforehand. Those that go through several cases call TearDown() and SetUp() again, so no
// heads-up, log or journal carries over.
class OSUpdatesScheduler : public OSUpdatesFixture {
 protected:
  void SetUp() override {
    OSUpdatesFixture::SetUp();
    loop->setUTCOffset(0);
    // 02:00 lies inside the night window, so a test that needs daytime has to move the clock
    // itself, after SetUp().
    at(2, 0);
    guest->answer("update-inbox", "{}");
    guest->answer("update-headsup", "{}");
    guest->answer("update-headsup-clear", "{}");
    guest->answer("update-request-clear", "{}");
    guest->answer("update-postpone-clear", "{}");
  }
  // Sets the clock to hh:mm UTC (= local) on 2027-01-05.
  void at(int hour, int minute) { loop->setNow(1'799'107'200.0 + hour * 3600.0 + minute * 60.0); }
  // The guest says both that an update is due and which release it is; the host still applies its
  // own night, power and idle rules.
  void due(const std::string& latest) {
    guest->answer("update-check", json{{"mode", "auto"}, {"due", true}, {"latest", latest}}.dump());
  }
};

TEST_F(OSUpdatesScheduler, ANightCheckAnnouncesAndInstallsAnIdleMac) {
  offer("1.0.0", "1.1.0");
  due("1.1.0");
  guest->answer("update-inbox", "{}");
  updates->start();
  loop->advance(20);
  // The announcement falls on the 20-second mark, 02:00:20, and the install follows 300 seconds
  // later. That is the 02:05:20 of the log line and the whole-second time sent to the guest.
  ASSERT_TRUE(updates->headsUp);
  EXPECT_EQ(updates->headsUp->target, "1.1.0");
  EXPECT_TRUE(logged("TavrinOS update: heads-up, Automatic installs 1.1.0 at 2027-01-05 02:05:20 +0000\n"));
  EXPECT_EQ(
      guest->count("update-headsup " + std::to_string(static_cast<long long>(loop->now() + 300)) + " 1.1.0"),
      1u);
  loop->advance(300);
  EXPECT_FALSE(updates->headsUp);
  // The install command goes out once, when the heads-up has run out, and the journal marks the
  // run as automatic.
  EXPECT_EQ(guest->count("update-auto"), 1u);
  EXPECT_EQ(journal()["kind"], "auto");
}

TEST_F(OSUpdatesScheduler, TheNightAndIdleRulesDecideWhetherACheckAnnounces) {
  struct Case {
    const char* name;
    int hour, minute;
    bool ac;
    double idle;
    bool announced;
    const char* skip;
  };
  // The time rows repeat the edges of mayCheck(). The other two fail at a good hour, on battery or
  // after only 899 idle seconds, and each must leave its reason in the log.
  const Case cases[] = {
      {"04:53", 4, 53, true, 10'000, true, nullptr},
      {"04:55", 4, 55, true, 10'000, false, nullptr},
      {"00:59", 0, 59, true, 10'000, false, nullptr},
      {"battery", 2, 0, false, 10'000, false, "TavrinOS update: not now (on battery)"},
      {"in use", 2, 0, true, 899, false, "TavrinOS update: not now (in use)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    at(c.hour, c.minute);
    due("1.1.0");
    system->ac = c.ac;
    system->idle = c.idle;
    updates->tick();
    loop->drain();
    EXPECT_EQ(updates->headsUp.has_value(), c.announced);
    if (c.skip) {
      EXPECT_TRUE(logged(c.skip));
    }
  }
}

TEST_F(OSUpdatesScheduler, ChecksWaitTheirIntervalAndLogASkipOnce) {
  guest->answer("update-check", R"({"mode":"auto","due":false,"skipped":"manual mode"})");
  updates->tick();
  loop->drain();
  EXPECT_EQ(guest->count("update-check"), 1u);
  // 599 seconds after the first check is too early; the next second makes it 600 and the guest is
  // asked again.
  loop->advance(599);
  updates->tick();
  loop->drain();
  EXPECT_EQ(guest->count("update-check"), 1u);
  loop->advance(1);
  updates->tick();
  loop->drain();
  EXPECT_EQ(guest->count("update-check"), 2u);
  std::string log = hostLog();
  std::string line = "TavrinOS update: Automatic skipped (manual mode)";
  // Both checks gave the same reason. find and rfind meet at one position only if there is no
  // second such line, so a repeated skip doesn't fill the log.
  EXPECT_EQ(log.find(line), log.rfind(line));
  // Outside the night the interval is 1,800 seconds.
  at(12, 0);
  // Set by hand because the clock has just jumped from 02:10 to 12:00, which would make a check
  // overdue. 1,799 seconds is one short of the daytime interval.
  updates->lastAutoCheck = loop->now() - 1'799;
  updates->tick();
  loop->drain();
  EXPECT_EQ(guest->count("update-check"), 2u);
}

TEST_F(OSUpdatesScheduler, AFailedTargetIsNeverAnnouncedAgain) {
  // A put-back leaves the target it undid in failedTarget. Without this rule the same release
  // would be installed and put back again night after night.
  writeJournal({{"failedTarget", "1.1.0"}});
  due("1.1.0");
  updates->tick();
  loop->drain();
  EXPECT_FALSE(updates->headsUp);
}

TEST_F(OSUpdatesScheduler, AHeadsUpIsCancelledByInputOrRecordingAndTheGuestIsTold) {
  for (bool recording : {false, true}) {
    SCOPED_TRACE(recording ? "recording" : "input");
    TearDown();
    SetUp();
    due("1.1.0");
    updates->tick();
    loop->drain();
    ASSERT_TRUE(updates->headsUp);
    loop->advance(120);
    if (recording) {
      fs::create_directories(OSUpdates::dir());
      // A report without a recording field counts as recording, provided its pid is alive and its
      // time is fresh.
      writeFile(OSUpdates::activityURL(), json{{"pid", ::getpid()}, {"at", loop->now()}}.dump());
    } else {
      system->idle = 5;
    }
    // The conditions are looked at again while the heads-up runs, and the change is noticed within
    // 15 seconds, long before the 300 are over.
    loop->advance(15);
    EXPECT_FALSE(updates->headsUp);
    EXPECT_TRUE(logged(recording ? "TavrinOS update: heads-up cancelled (recording)"
                                 : "TavrinOS update: heads-up cancelled (the Mac is in use)"));
    EXPECT_EQ(guest->count("update-headsup-clear"), 1u);
    EXPECT_EQ(guest->count("update-auto"), 0u);
    // Cancelling restarts the check interval, so the next check waits its full time and doesn't
    // announce again at once.
    EXPECT_DOUBLE_EQ(updates->lastAutoCheck, loop->now());
  }
}

TEST_F(OSUpdatesScheduler, AHeadsUpEndsWithoutAnUpdateWhenTheGuestChangedItsMind) {
  due("1.1.0");
  updates->tick();
  loop->drain();
  // An update is still due, but not the announced one. The guest is asked again when the time is
  // up, and a release nobody was told about is not installed in its place.
  due("1.2.0");
  loop->advance(300);
  EXPECT_FALSE(updates->headsUp);
  EXPECT_TRUE(logged("TavrinOS update: heads-up ended without an update (no longer due)"));
  EXPECT_EQ(guest->count("update-headsup-clear"), 1u);
}

TEST_F(OSUpdatesScheduler, RequestsFromTheInbox) {
  // An expired request is dropped with its line.
  guest->answer("update-inbox", R"({"request":{"target":"1.1.0","requested_at":"2027-01-05T01:44:59Z"}})");
  updates->tick();
  loop->drain();
  EXPECT_TRUE(logged("TavrinOS update: an Update now request expired before it could start; dropped"));
  // The guest is told to clear the request, so that it doesn't come back with the next inbox.
  EXPECT_EQ(guest->count("update-request-clear"), 1u);
  EXPECT_FALSE(updates->busy);

  // A fresh one starts a manual run.
  offer("1.0.0", "1.1.0");
  guest->answer("update-inbox", R"({"request":{"target":"1.1.0","requested_at":"2027-01-05T01:45:00Z"}})");
  guest->answer("update-now", std::nullopt);
  updates->tick();
  loop->drain();
  EXPECT_TRUE(logged("TavrinOS update: Update now requested for 1.1.0"));
  EXPECT_TRUE(updates->busy);
  EXPECT_EQ(journal()["kind"], "manual");
}

TEST_F(OSUpdatesScheduler, AWaitingRequestLogsItsWaitOnceAndStartsWhenIdle) {
  // The request is years old on purpose: when_idle exempts it from expiry.
  guest->answer("update-inbox",
                R"({"request":{"target":"1.1.0","when_idle":true,"requested_at":"2020-01-01T00:00:00Z"}})");
  // The middle entry has no name and is left out of the logged list.
  guest->answer("update-status", R"({"waiting_for":[{"name":"backup"},{"x":1},{"name":"chat"}]})");
  for (int i = 0; i < 3; ++i) {
    updates->tick();
    loop->drain();
  }
  std::string log = hostLog();
  std::string line = "TavrinOS update: waiting for backup, chat\n";
  ASSERT_NE(log.find(line), std::string::npos);
  EXPECT_EQ(log.find(line), log.rfind(line));
  EXPECT_FALSE(updates->busy);
  offer("1.0.0", "1.1.0");
  // Two answers in turn: the first empties the waiting list and releases the request, the second
  // is the offered state for the run that follows.
  guest->answers("update-status", {R"({"waiting_for":[]})", offered.dump()});
  guest->answer("update-now", std::nullopt);
  updates->tick();
  loop->drain();
  EXPECT_TRUE(logged("TavrinOS update: Tavrin finished; updating to 1.1.0 as asked"));
  EXPECT_TRUE(updates->busy);
}

// A guest's texts in host.log stay inside the host's own line, whatever they hold.
TEST_F(OSUpdatesScheduler, GuestTextsStayOnTheirLogLine) {
  // The part after the line break looks like a line of the host's own. It must reach the log with
  // the break written as a backslash and an n.
  const std::string forged = "x\n2026-03-01T21:07:45Z Tavrin Host launched";
  guest->answer("update-inbox", json{{"request", {{"target", forged}, {"when_idle", true}}}}.dump());
  guest->answer("update-status", json{{"waiting_for", {{{"name", forged}}}}}.dump());
  updates->tick();
  loop->drain();
  offer("1.0.0", forged);
  // Without when_idle the target takes the other way into the log, through the line for a
  // requested update. With no requested_at the request doesn't expire.
  guest->answer("update-inbox", json{{"request", {{"target", forged}}}}.dump());
  guest->answer("update-now", std::nullopt);
  updates->tick();
  loop->drain();
  std::string log = hostLog();
  EXPECT_TRUE(logged("TavrinOS update: waiting for x\\n2026-03-01T21:07:45Z Tavrin Host launched\n")) << log;
  EXPECT_TRUE(logged("TavrinOS update: Update now requested for x\\n2026")) << log;
  std::istringstream in(log);
  int lines = 0;
  // rfind with position 0 tests only the start of the line, so the text may appear further along
  // but may not begin one.
  for (std::string line; std::getline(in, line); ++lines)
    EXPECT_NE(line.rfind("2026-03-01T21:07:45Z Tavrin Host launched", 0), 0u) << line;
  // Makes sure the loop had lines to look at.
  EXPECT_GE(lines, 2);
}

TEST_F(OSUpdatesScheduler, PostponementsForTheNightAndForATester) {
  due("1.1.0");
  updates->tick();
  loop->drain();
  ASSERT_TRUE(updates->headsUp);
  guest->answer("update-inbox", R"({"postponed":{}})");
  loop->advance(15);
  EXPECT_TRUE(logged("TavrinOS update: Not tonight"));
  // 02:00 on the 5th belongs to the night that began on the 4th.
  EXPECT_EQ(journal()["postponedNight"], "2027-01-04");
  EXPECT_FALSE(updates->headsUp);
  EXPECT_EQ(guest->count("update-postpone-clear"), 1u);

  // A tester's "Not now" at 10:00 holds until 13:00.
  TearDown();
  SetUp();
  at(10, 0);
  writeJournal({{"channel", "latest"}});
  guest->answer("update-inbox", R"({"postponed":{}})");
  updates->tick();
  loop->drain();
  // A tester's postponement is stored as a time, 10,800 seconds ahead, instead of as a night.
  EXPECT_DOUBLE_EQ(*updates->postponedUntil(), loop->now() + 10'800);
  // With the old inbox the postponement would be taken up again at each tick and its end would
  // keep moving.
  guest->answer("update-inbox", "{}");
  due("1.1.0");
  size_t checks = guest->count("update-check");
  // 35 steps of 300 seconds reach 12:55. The one after the loop lands on 13:00, where the check
  // goes out and the heads-up follows in broad daylight, as a tester's may.
  for (int i = 0; i < 35; ++i) {
    loop->advance(300);
    updates->tick();
    loop->drain();
  }
  EXPECT_EQ(guest->count("update-check"), checks) << "a check before 13:00";
  loop->advance(300);
  updates->tick();
  loop->drain();
  EXPECT_EQ(guest->count("update-check"), checks + 1);
  EXPECT_TRUE(updates->headsUp);
  EXPECT_TRUE(updates->headsUp->tester);
}

TEST_F(OSUpdatesScheduler, TheTestersJoinIsAskedUntilAnswered) {
  EXPECT_TRUE(UserDefaults::set(TavrinShared::appBundleID, "testersChannel", true).ok());
  // SetUp() gives testers-channel no answer, so this question stays open and the next tick has to
  // ask again.
  updates->tick();
  loop->drain();
  EXPECT_EQ(guest->count("testers-channel"), 1u);
  guest->answer("testers-channel", R"({"channel":"latest"})");
  updates->tick();
  loop->drain();
  EXPECT_TRUE(logged("TavrinOS update: tester install, channel latest"));
  EXPECT_EQ(journal()["testersChannel"], "latest");
  EXPECT_TRUE(updates->tester());
  updates->tick();
  loop->drain();
  // Once the channel is in the journal the guest isn't asked any more; the count stays at the two
  // earlier questions.
  EXPECT_EQ(guest->count("testers-channel"), 2u);
}

TEST_F(OSUpdatesScheduler, TheFirstSetupRequest) {
  fs::create_directories(OSUpdates::dir());
  writeFile(OSUpdates::firstSetupURL(), R"({"state":"wanted"})");
  updates->tick();
  loop->drain();
  json request = json::parse(readFile(OSUpdates::firstSetupURL()));
  // The first tick that meets the request stamps it, and the waiting time counts from this stamp.
  // Until the setup is settled, the inbox isn't read.
  EXPECT_EQ(request["seen"], loop->now());
  EXPECT_EQ(guest->count("update-inbox"), 0u);
  // Released after 600 seconds without an answer.
  loop->advance(601);
  updates->tick();
  loop->drain();
  EXPECT_TRUE(logged("TavrinOS update: first setup, no answer in 10 min; setup goes on"));
  EXPECT_EQ(json::parse(readFile(OSUpdates::firstSetupURL()))["state"], "done");
  // The tick that releases the setup goes straight on to its ordinary work.
  EXPECT_EQ(guest->count("update-inbox"), 1u);

  // With the testers setting and no join yet, the check waits 120 seconds for it.
  writeFile(OSUpdates::firstSetupURL(), json{{"state", "wanted"}, {"seen", loop->now()}}.dump());
  EXPECT_TRUE(UserDefaults::set(TavrinShared::appBundleID, "testersChannel", true).ok());
  offer("1.0.0", "1.1.0");
  // There is no due or mode in this answer: the first setup goes by the two release numbers.
  guest->answer("update-check", R"({"installed":"1.0.0","latest":"1.1.0"})");
  guest->answer("update-now", std::nullopt);
  size_t checks = guest->count("update-check");
  updates->tick();
  loop->drain();
  EXPECT_EQ(guest->count("update-check"), checks);
  loop->advance(120);
  updates->tick();
  loop->drain();
  EXPECT_TRUE(logged("TavrinOS update: first setup, updating 1.0.0 to 1.1.0 before setup"));
  // finish() later turns a running state into done, so the state has to be written when the run
  // starts.
  EXPECT_EQ(json::parse(readFile(OSUpdates::firstSetupURL()))["state"], "running");
  EXPECT_TRUE(updates->busy);
}

}  // namespace
}  // namespace tavrin::test
