// The updater's pure rules and its files: release numbers, reason codes, the night window,
// request expiry, the journal write, the status text, `blocked` and the app's reports.
#include <sys/stat.h>
#include <unistd.h>

#include "app/HostWiring.h"
#include "guestupdate/TavrinUpdate.h"
#include "osupdates/OSUpdatesFixture.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrin::test {
namespace {

// newer() weighs each part as a number, so 1.10.0 beats 1.9.9 although it sorts lower as text, and
// it answers false when a side can't be used as a release. isVersion() judges the form of a single
// text.
TEST(OSUpdatesRules, ReleaseNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // A suffix doesn't order releases: 1.2.0 and 1.2.0-rc1 are not newer than each other in either
  // direction. Two parts, four parts or a letter part give false, even for 1.2 against 1.1.0, and
  // so does an empty right side. The long row of nines exceeds the signed 64-bit range and must
  // still count as greater than 9.
  const Case cases[] = {
      {"1.10.0", "1.9.9", true},     {"1.9.9", "1.10.0", false},  {"1.2.0", "1.2.0-rc1", false},
      {"1.2.0-rc1", "1.2.0", false}, {"1.2", "1.1.0", false},     {"1.2.0", "1.2.0", false},
      {"2.0.0", "1.99.99", true},    {"1.2.3", "1..2.2", true},   {"01.2.4", "1.2.3", true},
      {"1.2.x", "1.2.0", false},     {"1.2.0.1", "1.2.0", false}, {"99999999999999999999.0.0", "9.0.0", true},
      {"1.2.4", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(OSUpdates::newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;

  struct Valid {
    const char* text;
    bool valid;
  };
  // Exactly three numeric parts, with no leading v and no trailing space. A hyphen needs something
  // after it; a dot may appear there, a slash may not. The last two rows mark the length limit: 24
  // characters after the hyphen pass, 25 fail.
  const Valid valid[] = {
      {"1.2.3", true},
      {"1.2.3-beta.1", true},
      {"v1.2.3", false},
      {"1.2.3-", false},
      {"1.2", false},
      {"1.2.3 ", false},
      {"1.2.3-a/b", false},
      {"1.2.3-abcdefghijklmnopqrstuvwx", true},
      {"1.2.3-abcdefghijklmnopqrstuvwxy", false},
  };
  for (const auto& v : valid) EXPECT_EQ(OSUpdates::isVersion(v.text), v.valid) << v.text;
}

TEST(OSUpdatesRules, ReasonCodesTakeTheFirstPatternInTableOrder) {
  struct Case {
    std::optional<std::string> reason;
    const char* code;
  };
  // Several rows hold words of more than one reason, so reordering the table changes their codes.
  // The free-space text also speaks of a copy, "already up to date" follows "didn't start", and
  // the installer's text ends in "quit". No reason at all gives "-", while a text that matches
  // nothing gives "other".
  const Case cases[] = {
      {std::nullopt, "-"},
      {"The update was still running after 90 minutes.", "timeout"},
      {"TavrinOS reports 1.2.0 instead of 1.3.0.", "version"},
      {"Not enough free space on this Mac to keep a copy of TavrinOS during the update (12 GB free, needs 12 "
       "GB).",
       "space"},
      {"The update didn't start: already up to date.", "current"},
      {"Tavrin 1.4.0 was installed, but the Tavrin window didn't answer.", "window"},
      {"The installer said: it reports failure and quit", "installer"},
      {"The installer stopped before it finished.", "interrupted"},
      {"Part of the update didn't install (the install read back as partial).", "drift"},
      {"TavrinOS stopped during the update.", "stopped"},
      {"TavrinOS stopped answering during the update.", "noanswer"},
      {"TavrinOS didn't shut down cleanly, so nothing was updated.", "shutdown"},
      {"Couldn't copy TavrinOS before the update (x), so nothing was updated.", "copy"},
      {"An update is already running in TavrinOS.", "running"},
      {"The App Manager in TavrinOS didn't answer.", "noanswer"},
      {"The update didn't start: Tavrin couldn't take the request.", "notstarted"},
      {"TavrinOS did not start after the copy; nothing was updated.", "notstarted"},
      {"Tavrin quit before the update started; nothing changed.", "quit"},
      {"Something else entirely", "other"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OSUpdates::reasonCode(c.reason), c.code) << c.reason.value_or("(none)");
}

class OSUpdatesFiles : public OSUpdatesFixture {};

TEST_F(OSUpdatesFiles, SaveCreatesAPrivateFolderAndMergesDurably) {
  updates->save({{"phase", "copying"}});
  struct stat st {};
  ASSERT_EQ(::stat(OSUpdates::dir().c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries, leaving the permissions: the
  // owner alone may enter.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  json j = journal();
  // One key was saved and two are stored, because save() adds updatedAt itself, taken from the
  // loop's clock.
  EXPECT_EQ(j.size(), 2u);
  EXPECT_EQ(j["phase"], "copying");
  EXPECT_DOUBLE_EQ(j["updatedAt"].get<double>(), loop->now());
  updates->save({{"reason", nullptr}, {"target", "1.4.0"}});
  j = journal();
  EXPECT_EQ(j["phase"], "copying");
  // A null is stored as a value and doesn't erase the key. contains() has to come first:
  // operator[] on a mutable json inserts a null for a missing key, so is_null() alone would pass
  // either way.
  EXPECT_TRUE(j.contains("reason") && j["reason"].is_null());
  // One change notice for each of the two saves.
  EXPECT_EQ(changes, 2);
  // Pretty-printed with sorted keys.
  std::string text = readFile(OSUpdates::journalURL());
  EXPECT_LT(text.find("\"phase\""), text.find("\"reason\""));
  EXPECT_NE(text.find('\n'), std::string::npos);
  // A broken journal reads as empty.
  writeFile(OSUpdates::journalURL(), "{not json");
  EXPECT_TRUE(journal().empty());
}

TEST_F(OSUpdatesFiles, PhaseReportsCarryTheCutIdAndASafeTarget) {
  // 40 characters, so the command must carry only the first 36.
  std::string id40 = "0123456789ABCDEF0123456789ABCDEF01234567";
  struct Case {
    const char* target;
    bool sent;
  };
  // The target becomes one word of a space-separated command, so a blank inside it would shift the
  // fields behind it. A slash or a leading hyphen is refused as well. The two long rows count
  // their own positions in their digits: 41 characters are sent, 42 are not.
  const Case cases[] = {{"1.4.0", true},
                        {"1.4 0", false},
                        {"1.4/0", false},
                        {"a23456789012345678901234567890123456789012", false},
                        {"a2345678901234567890123456789012345678901", true},
                        {"-1.4.0", false}};
  for (const auto& c : cases) {
    writeJournal({{"id", id40}, {"target", c.target}});
    guest->sent.clear();
    updates->tellGuest("verifying", "-", std::nullopt);
    if (c.sent) {
      ASSERT_EQ(guest->sent.size(), 1u) << c.target;
      // The last two fields are the result and the reason. The result was passed as "-", and the
      // missing reason is written as "-" too, so the number of fields stays the same.
      EXPECT_EQ(guest->sent[0], "update-phase " + id40.substr(0, 36) + " verifying " + c.target + " - -");
      EXPECT_EQ(guest->timeouts[0], 60);
    } else {
      EXPECT_TRUE(guest->sent.empty()) << c.target;
    }
  }
  // Without an id in the journal there is no run to report on, so even an end is not sent.
  writeJournal({{"target", "1.4.0"}});
  guest->sent.clear();
  updates->tellGuest("done", "ok", std::nullopt);
  EXPECT_TRUE(guest->sent.empty());
}

TEST_F(OSUpdatesFiles, StatusTextFollowsBusyAndThePhase) {
  writeJournal({{"phase", "updating"}, {"target", "2.0.1"}});
  // An open phase in the journal is not enough: a text needs busy as well, so a journal left by an
  // earlier run shows nothing by itself.
  EXPECT_FALSE(updates->statusText());
  updates->busy = true;
  EXPECT_EQ(updates->statusText(), "Updating TavrinOS to 2.0.1…");
  // This journal replaces the former one whole, so the target is gone and the text does without a
  // release number.
  writeJournal({{"phase", "copying"}});
  EXPECT_EQ(updates->statusText(), "Updating TavrinOS…");
  writeJournal({{"phase", "restoring"}, {"target", "2.0.1"}});
  EXPECT_EQ(updates->statusText(), "TavrinOS update didn't finish — restoring the copy…");
  writeJournal({{"phase", "done"}, {"target", "2.0.1"}});
  // busy is still set here; the done phase alone ends the text.
  EXPECT_FALSE(updates->statusText());
}

TEST_F(OSUpdatesFiles, BlockedReasonsInOrder) {
  TavrinShared::GuestPayloadMemo payloads;
  // Uses the host's real check, so the transaction files written below decide the answer. The memo
  // is captured by reference and the lambda is usable only while this test body runs.
  host->upgrade = [&payloads] { return HostWiring::guestUpgradeOpen(payloads); };
  EXPECT_FALSE(updates->blocked());
  guest->setState(GuestState::stopped);
  EXPECT_EQ(updates->blocked(), "TavrinOS is not running");
  guest->setState(GuestState::running);
  // A transaction without a phase text does not block; an open phase does, a closed one not.
  writeFile(TavrinUpdate::journal(), R"({"phase":3})");
  EXPECT_FALSE(updates->blocked());
  writeFile(TavrinUpdate::journal(), R"({"phase":"guest-staged"})");
  EXPECT_EQ(updates->blocked(), "an upgrade is open");
  // Both reasons hold now, the open upgrade and the stopped guest, and the stopped guest is the
  // one named.
  guest->setState(GuestState::stopped);
  EXPECT_EQ(updates->blocked(), "TavrinOS is not running");
  guest->setState(GuestState::running);
  writeFile(TavrinUpdate::journal(), R"({"phase":"install-failed"})");
  EXPECT_FALSE(updates->blocked());
  bool other = true;
  host->other = [&] { return other; };
  EXPECT_EQ(updates->blocked(), "Tavrin is updating itself");
  // The other update is still going on, yet a run of our own is named before it.
  updates->busy = true;
  EXPECT_EQ(updates->blocked(), "an update is running");
}

TEST_F(OSUpdatesFiles, AppRecordingNeedsALiveFreshReport) {
  struct Case {
    json report;
    bool recording;
  };
  double now = loop->now();
  // The test's own process is certain to be alive, so the rows with this pid are decided by their
  // other fields.
  int self = ::getpid();
  const Case cases[] = {
      {{{"pid", self}, {"at", now - 89}}, true},
      {{{"pid", self}, {"at", now - 91}}, false},
      {{{"pid", self}, {"at", now - 10}, {"recording", false}}, false},
      {{{"pid", self}, {"at", now - 10}, {"recording", "yes"}}, true},
      {{{"pid", 999'999'999}, {"at", now - 10}}, false},
      {{{"pid", "1"}, {"at", now - 10}}, false},
      {{{"pid", self}}, false},
  };
  // No report has been written yet, which counts as not recording.
  EXPECT_FALSE(OSUpdates::appRecording(now));
  for (const auto& c : cases) {
    fs::create_directories(OSUpdates::dir());
    writeFile(OSUpdates::activityURL(), c.report.dump());
    EXPECT_EQ(OSUpdates::appRecording(now), c.recording) << c.report.dump();
  }
}

TEST_F(OSUpdatesFiles, FirstSetupIsAdvancedOnlyWhenItHasAState) {
  // A missing file must stay missing: creating one here would invent a setup request. A file
  // without a state is left byte for byte as it was.
  updates->setFirstSetup("done");
  EXPECT_FALSE(fs::exists(OSUpdates::firstSetupURL()));
  fs::create_directories(OSUpdates::dir());
  writeFile(OSUpdates::firstSetupURL(), R"({"other":1})");
  updates->setFirstSetup("done");
  EXPECT_EQ(readFile(OSUpdates::firstSetupURL()), R"({"other":1})");
  writeFile(OSUpdates::firstSetupURL(), R"({"state":"wanted"})");
  updates->setFirstSetup("running", {{"seen", 5}});
  // The extra fields are merged with the new state, and the file is written compact, unlike the
  // journal.
  EXPECT_EQ(readFile(OSUpdates::firstSetupURL()), R"({"seen":5,"state":"running"})");
}

TEST_F(OSUpdatesFiles, NightWindowKeysAndChecks) {
  loop->setUTCOffset(3600);  // local time is UTC+1
  auto local = [](int day, int hour, int minute) {
    // 2027-01-<day> local → seconds since 1970 (2027-01-01T00:00:00Z is 1798761600).
    return 1'798'761'600.0 + (day - 1) * 86'400.0 + hour * 3600.0 + minute * 60.0 - 3600.0;
  };
  // The night runs from 01:00 up to, but not including, 05:00 local time.
  EXPECT_TRUE(updates->atNight(local(5, 1, 0)));
  EXPECT_TRUE(updates->atNight(local(5, 4, 59)));
  EXPECT_FALSE(updates->atNight(local(5, 5, 0)));
  EXPECT_FALSE(updates->atNight(local(5, 0, 59)));
  // Checks close before the night does. A heads-up of 300 seconds begun at 04:55 would run out at
  // 05:00, when atNight() is already false.
  EXPECT_TRUE(updates->mayCheck(local(5, 4, 53), false));
  EXPECT_FALSE(updates->mayCheck(local(5, 4, 55), false));
  EXPECT_FALSE(updates->mayCheck(local(5, 0, 59), false));
  // A night is named after the day its evening belongs to, so 02:00 on the 5th and 23:00 on the
  // 4th share one key. That lets a postponement last past midnight and end with the next night, as
  // the 6th at 01:00 shows.
  EXPECT_EQ(updates->nightKey(local(5, 2, 0)), "2027-01-04");
  EXPECT_EQ(updates->nightKey(local(4, 23, 0)), "2027-01-04");
  updates->save({{"postponedNight", updates->nightKey(local(5, 2, 0))}});
  EXPECT_FALSE(updates->mayCheck(local(5, 3, 0), false));
  EXPECT_TRUE(updates->mayCheck(local(6, 1, 0), false));
  // A tester's postponement is a time.
  updates->setPostponedUntil(local(5, 13, 0));
  EXPECT_FALSE(updates->mayCheck(local(5, 12, 59), true));
  // The end of the postponement is inclusive, and 13:00 lies far outside the night: the second
  // argument, true for a tester, lifts that window.
  EXPECT_TRUE(updates->mayCheck(local(5, 13, 0), true));
  // The test mode opens the window at any hour.
  EXPECT_TRUE(UserDefaults::set(TavrinShared::hostBundleID, "qaAutoUpdateAnyTime", true).ok());
  EXPECT_TRUE(updates->atNight(local(5, 12, 0)));
  // The test mode also shortens the interval between night checks, which is otherwise 600 seconds.
  EXPECT_EQ(OSUpdates::autoEveryAtNight(), 60);
}

TEST(OSUpdatesRules, RequestsExpireAfter900SecondsUnlessTheyWaitForIdle) {
  double at = 1'800'000'000;  // 2027-01-15T08:00:00Z
  std::string iso = "2027-01-15T08:00:00Z";
  // Exactly 900 seconds is still in time; one more is too late. The row with +01:00 is the same
  // instant, so the offset has to be applied.
  EXPECT_FALSE(OSUpdates::expired({{"requested_at", iso}}, at + 900));
  EXPECT_TRUE(OSUpdates::expired({{"requested_at", iso}}, at + 901));
  EXPECT_TRUE(OSUpdates::expired({{"requested_at", "2027-01-15T09:00:00+01:00"}}, at + 901));
  EXPECT_FALSE(OSUpdates::expired({{"requested_at", iso}, {"when_idle", true}}, at + 100'000));
  // A time that can't be read, or isn't text, never ages a request here, and neither does one that
  // lies ahead of the host's clock.
  EXPECT_FALSE(OSUpdates::expired({{"requested_at", "yesterday"}}, at + 100'000));
  EXPECT_FALSE(OSUpdates::expired({{"requested_at", 5}}, at + 100'000));
  EXPECT_FALSE(OSUpdates::expired({{"requested_at", iso}}, at - 5000));
}

}  // namespace
}  // namespace tavrin::test
