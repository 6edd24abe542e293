// The lease request, the reading of its answers and the journal, against a fake HTTP client.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "guestupdate/TavrinUpdate.h"
#include "maintenance/Maintenance.h"
#include "support/FakeHttp.h"
#include "support/StatusText.h"
#include "support/TestEnv.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using TavrinUpdate::LeaseAnswer;

// Checks how answers to a lease request are sorted, and how an operation carries its token through
// the journal file, the HTTP request and the caller's callbacks. The table tests feed hand-made
// responses straight to the classifier and the refusal text; a status of 0 stands for a request
// that got no answer, so it carries a transport error. The fixture tests script the answer for one
// URL, start an operation, let the loop run its callbacks, then look at request, journal and
// outcome. The journal on disk is what one operation hands to the next.
HttpResponse answer(long status, std::string body = "") {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  if (status == 0) r.transport = Status::error("timed out");
  return r;
}

// A take is granted by 201 and a release by 200, and swapping the two is refused. The body must be
// a JSON object whose ok is the boolean true, so "true", 1 and an array around the object all
// fail. A 401 with shell_token_required means missing for a take but granted for a release; a 401
// with another body is refused.
TEST(LeaseAnswers, ClassificationOfEachStatusAndBody) {
  struct Case {
    bool release;
    long status;
    const char* body;
    LeaseAnswer expected;
  };
  const auto G = LeaseAnswer::granted, M = LeaseAnswer::missing, R = LeaseAnswer::refused;
  const Case cases[] = {
      {false, 0, "", R},
      {false, 404, "", M},
      {true, 404, "", M},
      {false, 401, R"({"error":"shell_token_required"})", M},
      {true, 401, R"({"error":"shell_token_required"})", G},
      {false, 401, R"({"error":"owner_required"})", R},
      {false, 401, "shell_token_required", R},
      {false, 401, "", R},
      {false, 201, R"({"ok":true})", G},
      {false, 201, R"({"ok":true,"message":"ignored"})", G},
      {false, 201, R"({"ok":false})", R},
      {false, 201, R"({"ok":"true"})", R},
      {false, 201, R"({"ok":1})", R},
      {false, 201, "", R},
      {false, 201, R"([{"ok":true}])", R},
      {false, 200, R"({"ok":true})", R},
      {true, 200, R"({"ok":true})", G},
      {true, 201, R"({"ok":true})", R},
      {true, 200, "{}", R},
      {false, 500, R"({"ok":true})", R},
      {true, 204, "", R},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TavrinUpdate::classifyLease(c.release, answer(c.status, c.body)), c.expected)
        << (c.release ? "release " : "take ") << c.status << " " << c.body;
}

// A message that is not a string is passed over, so message 7 beside error session_busy gives
// session_busy. An empty body, an array or an object with neither key gives the default.
TEST(LeaseAnswers, RefusalTextPrefersMessageThenErrorThenTheDefault) {
  struct Case {
    long status;
    const char* body;
    const char* expected;
  };
  const Case cases[] = {
      {409, R"({"message":"A chat is running","error":"session_busy"})", "A chat is running"},
      {409, R"({"error":"session_busy"})", "session_busy"},
      {409, R"({"message":7,"error":"session_busy"})", "session_busy"},
      {201, R"({"ok":false})", "cannot verify all local runtimes"},
      {404, "", "cannot verify all local runtimes"},
      {0, "", "cannot verify all local runtimes"},
      {409, R"(["session_busy"])", "cannot verify all local runtimes"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TavrinUpdate::leaseRefusal(answer(c.status, c.body)),
              std::string("Local maintenance deferred: ") + c.expected)
        << c.body;
}

class MaintenanceLease : public HttpFixture {
 protected:
  std::shared_ptr<UpdateFiles::ReportedFolders> reported = std::make_shared<UpdateFiles::ReportedFolders>();
  void guestAnswers(long status, std::string body = "") { http->answer(url, status, std::move(body)); }
  std::optional<std::string> journalToken() { return TavrinUpdate::recordedMaintenanceToken(); }
  // Leaves the journal as an earlier operation would have, so a test can begin with a token
  // already recorded.
  void record(const std::string& token) {
    EXPECT_TRUE(TavrinUpdate::write({{"token", token}}, TavrinUpdate::maintenanceJournal(), *reported).ok());
  }

  // Runs one lease operation to its end; returns what reached the caller.
  struct Outcome {
    int completions = 0, missing = 0;
    std::optional<std::string> refusal;
  };
  // Completions and missing are counted apart, so a test can show that just one of the two paths
  // was taken, and only once. Draining the loop before the copy is made lets queued callbacks
  // count.
  Outcome run(const std::string& token, bool release, bool withOnMissing) {
    auto out = std::make_shared<Outcome>();
    std::function<void()> onMissing;
    if (withOnMissing) onMissing = [out] { ++out->missing; };
    TavrinUpdate::maintenance(*http, loop, reported, token, release, onMissing, [out](Status r) {
      ++out->completions;
      out->refusal = failureText(r);
    });
    loop->drain();
    return *out;
  }

  const std::string url = "http://127.0.0.1:48023/tavrin/v1/maintenance";
};

TEST_F(MaintenanceLease, TakeSendsTheTokenAfterRecordingItAndKeepsItWhenGranted) {
  guestAnswers(201, R"({"ok":true})");
  http->synchronous = false;
  // Holding the answer back keeps the request waiting, so the journal can be read between the
  // asking and the answer.
  http->hold(true);
  // Starts as a text because nullopt means granted, which could not be told from a callback that
  // has not run.
  std::optional<std::string> result = "unset";
  TavrinUpdate::maintenance(*http, loop, reported, "B", false, nullptr,
                            [&](Status r) { result = failureText(r); });
  ASSERT_EQ(http->waiting(), 1u);
  EXPECT_EQ(journalToken(), "B") << "recorded before the guest is asked";
  EXPECT_EQ(fs::status(TavrinUpdate::maintenanceJournal()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto request = http->requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, url);
  EXPECT_EQ(request.body, R"({"token":"B"})");
  EXPECT_EQ(request.headers,
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
  EXPECT_EQ(request.timeout, 90);
  http->release();
  ASSERT_TRUE(loop->runUntil([&] { return !result || *result != "unset"; }));
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(journalToken(), "B");
}

// With A in the journal, a take given B and a release given C both send A. A caller's new token
// therefore never displaces the one already on record.
TEST_F(MaintenanceLease, ARecordedTokenIsUsedInsteadOfTheGivenOne) {
  record("A");
  guestAnswers(201, R"({"ok":true})");
  auto out = run("B", false, false);
  EXPECT_EQ(out.refusal, std::nullopt);
  EXPECT_EQ(http->requests().at(0).body, R"({"token":"A"})");
  EXPECT_EQ(journalToken(), "A");

  guestAnswers(200, R"({"ok":true})");
  out = run("C", true, false);
  EXPECT_EQ(http->requests().at(1).method, "DELETE");
  EXPECT_EQ(http->requests().at(1).body, R"({"token":"A"})");
  EXPECT_FALSE(fs::exists(TavrinUpdate::maintenanceJournal())) << "a granted release deletes the journal";
}

// The number 5 reads as no token, so B is sent and replaces it in the journal.
TEST_F(MaintenanceLease, ATokenThatIsNotTextCountsAsNone) {
  EXPECT_TRUE(TavrinUpdate::write({{"token", 5}}, TavrinUpdate::maintenanceJournal(), *reported).ok());
  guestAnswers(201, R"({"ok":true})");
  run("B", false, false);
  EXPECT_EQ(http->requests().at(0).body, R"({"token":"B"})");
  EXPECT_EQ(journalToken(), "B");
}

TEST_F(MaintenanceLease, AJournalThatCannotBeWrittenRefusesBeforeReturningAndAsksNobody) {
  // A plain file in the folder's place makes writing beneath it fail whatever rights the user
  // running the test has.
  writeFile(TavrinUpdate::dir(), "a file where the folder should be");
  int calls = 0;
  std::optional<std::string> result;
  TavrinUpdate::maintenance(*http, loop, reported, "B", false, nullptr, [&](Status r) {
    ++calls;
    result = failureText(r);
  });
  // The loop has not been run here, so the one call must have come from inside maintenance itself.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result, "Cannot retain local maintenance recovery token");
  EXPECT_TRUE(http->requests().empty());
}

TEST_F(MaintenanceLease, AGuestWithoutLeasesGoesToOnMissingOnlyAndTheJournalGoes) {
  for (auto [status, body] :
       {std::pair<long, std::string>{404, ""}, {401, R"({"error":"shell_token_required"})"}}) {
    guestAnswers(status, body);
    auto out = run("B", false, true);
    EXPECT_EQ(out.missing, 1) << status;
    EXPECT_EQ(out.completions, 0) << status;
    // The take recorded B before asking, so the missing answer has to remove it again; otherwise a
    // later operation would pick it up.
    EXPECT_FALSE(fs::exists(TavrinUpdate::maintenanceJournal())) << status;
  }
  // Without onMissing the caller hears a refusal and the lease stays recorded.
  guestAnswers(404, R"({"error":"not_found"})");
  auto out = run("B", false, false);
  EXPECT_EQ(out.refusal, "Local maintenance deferred: not_found");
  EXPECT_EQ(journalToken(), "B");
}

// Each case runs with onMissing set, yet none reaches it. The 404 to a release is the one to note:
// it classifies as missing, but onMissing does not hear of it, and it ends as a refusal with A
// still recorded.
TEST_F(MaintenanceLease, RefusalsKeepTheJournal) {
  struct Case {
    bool release;
    long status;
    const char* body;
    const char* refusal;
  };
  const Case cases[] = {
      {false, 201, R"({"ok":false})", "cannot verify all local runtimes"},
      {false, 200, R"({"ok":true})", "cannot verify all local runtimes"},
      {false, 0, "", "cannot verify all local runtimes"},
      {false, 409, R"({"message":"An agent is still working","error":"agent_busy"})",
       "An agent is still working"},
      {true, 404, "", "cannot verify all local runtimes"},
      {true, 201, R"({"ok":true})", "cannot verify all local runtimes"},
  };
  for (const auto& c : cases) {
    record("A");
    guestAnswers(c.status, c.body);
    auto out = run("B", c.release, true);
    EXPECT_EQ(out.missing, 0);
    EXPECT_EQ(out.completions, 1);
    EXPECT_EQ(out.refusal, std::string("Local maintenance deferred: ") + c.refusal) << c.status << c.body;
    EXPECT_EQ(journalToken(), "A") << c.status << c.body;
  }
}

TEST_F(MaintenanceLease, AReleaseToAGuestWithoutLeasesCountsAsReleased) {
  record("A");
  guestAnswers(401, R"({"error":"shell_token_required"})");
  auto out = run("A", true, false);
  EXPECT_EQ(out.completions, 1);
  EXPECT_EQ(out.refusal, std::nullopt);
  EXPECT_FALSE(fs::exists(TavrinUpdate::maintenanceJournal()));
}

// The 500 leaves A in the journal, so the second call again sends A rather than Z, and its granted
// answer deletes the file.
TEST_F(MaintenanceLease, ReleaseMaintenanceIgnoresTheOutcome) {
  record("A");
  guestAnswers(500);
  TavrinUpdate::releaseMaintenance(*http, loop, reported, "Z");
  loop->drain();
  EXPECT_EQ(journalToken(), "A");
  guestAnswers(200, R"({"ok":true})");
  TavrinUpdate::releaseMaintenance(*http, loop, reported, "Z");
  loop->drain();
  EXPECT_EQ(http->requests().back().body, R"({"token":"A"})");
  EXPECT_FALSE(fs::exists(TavrinUpdate::maintenanceJournal()));
}

}  // namespace
}  // namespace tavrin::test
