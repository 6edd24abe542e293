// The retry rule and the campaign on virtual time.
#include <gtest/gtest.h>

#include <deque>

#include "maintenance/TavrinLeaseRetry.h"
#include "platform/dispatch/RunLoop.h"
#include "support/FakeHttp.h"
#include "support/StatusText.h"
#include "support/TestEnv.h"

namespace tavrin::test {
namespace {

using TavrinLeaseRetry::Step;

// Pins the rule that turns a refusal into done, retry or release-then-retry, then runs whole
// campaigns on it against a scripted guest. A campaign asks through the lease effect and gets its
// answer from the virtual loop; a refusal then either ends it or leads to another request after a
// pause, with a release first when the lease was half taken. The effects note times, texts and
// counts in the fixture, which the tests compare after advancing the loop. The last test covers
// the probe that tells whether the engine is still starting.
const std::string deferred = "Local maintenance deferred: ";

// The order of the checks decides texts that fit several lists. standalone_session_busy contains
// the final session_busy, so it retries only because settling texts are tested first;
// "backend_busy; session_busy" retries while starting because working texts also come before final
// ones. Case counts: session_busy is done, but Session_busy matches no list and waits. The window
// goes before them all and its end is exclusive: 239.999 of 240 still retries, 240 is done.
TEST(LeaseRetryStep, EachListAndItsOrder) {
  struct Case {
    std::optional<std::string> reason;
    double elapsed;
    bool starting;
    Step expected;
  };
  const Case cases[] = {
      {std::nullopt, 0, false, Step::done},
      {std::nullopt, 500, false, Step::done},
      // The standard guest's texts, matched at the start only.
      {"Tavrin is working on a chat reply \u2014 updates when it finishes", 0, false, Step::retry},
      {"Tavrin couldn't check what is running on this Mac \u2014 it updates when it can", 239.9, false,
       Step::retry},
      {"Note: Tavrin is working on it", 0, false, Step::done},
      // Not a refusal of the lease endpoint: waiting changes nothing.
      {"Cannot retain local maintenance recovery token", 0, false, Step::done},
      {"local maintenance deferred: standalone_session_busy", 0, false, Step::done},
      {"x " + deferred + "standalone_session_busy", 0, false, Step::done},
      // Settling, tested before the final list.
      {deferred + "standalone_session_busy", 0, false, Step::retry},
      {deferred + "a command-line or terminal session is open", 0, false, Step::retry},
      {deferred + "session_busy", 0, false, Step::done},
      {deferred + "Session_busy", 0, false, Step::retry},
      {deferred + "command-line or terminal session; owner_required", 0, false, Step::retry},
      // Working: only while the engine starts.
      {deferred + "agent_busy", 0, false, Step::done},
      {deferred + "agent_busy", 0, true, Step::retry},
      {deferred + "Hermes is still working", 0, true, Step::retry},
      {deferred + "backend_busy; session_busy", 0, true, Step::retry},
      {deferred + "backend_busy", 0, false, Step::done},
      // Final.
      {deferred + "Hermes session was started outside Tavrin", 0, false, Step::done},
      {deferred + "runtime_operation_in_flight", 0, false, Step::done},
      {deferred + "maintenance_token_mismatch", 0, false, Step::done},
      {deferred + "invalid_maintenance_token", 0, false, Step::done},
      {deferred + "runtime_maintenance_barrier_unavailable", 0, false, Step::done},
      {deferred + "managed_maintenance_unconfigured", 0, false, Step::done},
      {deferred + "unknown_runtime_fail_closed", 0, false, Step::done},
      {deferred + "owner_required", 0, false, Step::done},
      {deferred + "access_required", 0, false, Step::done},
      {deferred + "maintenance_recovery_required; access_required", 0, false, Step::done},
      // Half taken.
      {deferred + "maintenance_recovery_required", 0, false, Step::releaseThenRetry},
      // Anything else waits.
      {deferred + "cannot verify all local runtimes", 0, false, Step::retry},
      {"Local maintenance deferred:", 0, false, Step::retry},
      // The window ends every campaign.
      {deferred + "standalone_session_busy", 240, false, Step::done},
      {"Tavrin is working on a chat reply \u2014 updates when it finishes", 240, false, Step::done},
      {deferred + "maintenance_recovery_required", 300, false, Step::done},
      {deferred + "cannot verify all local runtimes", 239.999, false, Step::retry},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TavrinLeaseRetry::step(statusOf(c.reason), c.elapsed, 240, c.starting), c.expected)
        << c.reason.value_or("(granted)") << " at " << c.elapsed << (c.starting ? " starting" : "");
  // The text would retry inside the window, so only 10 reaching the limit of 10 can give done.
  EXPECT_EQ(TavrinLeaseRetry::step(Status::error(deferred + "x"), 10, 10), Step::done)
      << "the window is a parameter";
}

// A campaign whose lease answers come from a list; the clock is the virtual loop's.
class LeaseCampaign : public HomeFixture {
 protected:
  // The scripted refusals: absent is granted.
  using Answer = std::optional<std::string>;

  // A test may call this again for a second campaign. The script and the time origin are replaced,
  // but the noted times, lines and counts carry on unless the test clears them.
  void start(std::deque<Answer> script, bool engineStartingAnswer = false) {
    answers = std::move(script);
    t0 = loop->now();
    TavrinLeaseRetry::acquire(std::make_shared<Effects>(*this, engineStartingAnswer));
  }

  // The guest as the script answers, on the virtual loop.
  struct Effects : TavrinLeaseRetry::Campaign {
    Effects(LeaseCampaign& t, bool engineStartingAnswer)
        : Campaign(t.loop), t(t), engineStartingAnswer(engineStartingAnswer) {}
    void lease(std::function<void(Status)> handler) override {
      t.askedAt.push_back(t.loop->now() - t.t0);
      // The last answer is never popped, so a script of one refusal repeats for as long as the
      // campaign asks. The script needs at least one entry, since back() on an empty deque is
      // undefined.
      Answer a = t.answers.size() > 1 ? t.answers.front() : t.answers.back();
      if (t.answers.size() > 1) t.answers.pop_front();
      // Answers arrive a second later, as over the network.
      t.loop->after(1, [handler, a] { handler(statusOf(a)); });
    }
    void release(std::function<void()> completion) override {
      t.releasedAt.push_back(t.loop->now() - t.t0);
      // Takes 2 s, so a campaign that did not wait for the release to finish would show up as an
      // earlier next request.
      t.loop->after(2, completion);
    }
    void after(double seconds, std::function<void()> fn) override { t.loop->after(seconds, fn); }
    void engineStarting(std::function<void(bool)> callback) override {
      ++t.probes;
      // Calls back on the caller's stack, so the probe adds no time to the expected schedule.
      callback(engineStartingAnswer);
    }
    void log(const std::string& line) override { t.lines.push_back(line); }
    void done(Status a) override {
      ++t.doneCalls;
      t.result = failureText(a);
    }
    // A plain reference, so the fixture has to outlive every callback of the campaign that still
    // runs.
    LeaseCampaign& t;
    const bool engineStartingAnswer;
  };

  std::deque<Answer> answers;
  std::vector<double> askedAt, releasedAt;
  std::vector<std::string> lines;
  int probes = 0, doneCalls = 0;
  // Starts as a text, since nullopt is what a granted lease leaves here.
  Answer result = "unset";
  double t0 = 0;
};

TEST_F(LeaseCampaign, GrantedAtOnceLogsNothing) {
  start({std::nullopt});
  // One second is just what the scripted answer takes to arrive.
  loop->advance(1);
  EXPECT_EQ(doneCalls, 1);
  EXPECT_EQ(result, std::nullopt);
  EXPECT_TRUE(lines.empty());
}

TEST_F(LeaseCampaign, GrantedOnTheThirdTry) {
  const std::string refusal = deferred + "cannot verify all local runtimes";
  start({refusal, refusal, std::nullopt});
  loop->advance(100);
  EXPECT_EQ(doneCalls, 1);
  EXPECT_EQ(result, std::nullopt);
  // A round is 1 s for the answer plus a pause of 5 s, so requests leave at 0, 6 and 12. The log
  // lines carry the time of the answer instead, hence 1 s and 7 s.
  EXPECT_EQ(askedAt, (std::vector<double>{0, 6, 12}));
  EXPECT_EQ(lines, (std::vector<std::string>{"maintenance lease not ready yet (try 1, 1 s): " + refusal,
                                             "maintenance lease not ready yet (try 2, 7 s): " + refusal,
                                             "maintenance lease granted on try 3"}));
}

TEST_F(LeaseCampaign, AHalfTakenLeaseIsReleasedThenAskedForAgain) {
  start({deferred + "maintenance_recovery_required", std::nullopt});
  loop->advance(100);
  EXPECT_EQ(releasedAt, (std::vector<double>{1}));
  // Release done at 3 s, then the interval of 5 s.
  EXPECT_EQ(askedAt, (std::vector<double>{0, 8}));
  EXPECT_EQ(lines,
            (std::vector<std::string>{"maintenance lease half taken (try 1); releasing it, then asking again",
                                      "maintenance lease granted on try 2"}));
  EXPECT_EQ(result, std::nullopt);
}

// The same refusal is retried or final depending on what the probe says. One probe per campaign is
// expected: the grant that follows in the first needs none, and the second ends on its first
// answer.
TEST_F(LeaseCampaign, AWorkingAgentIsWaitedForOnlyWhileItsEngineStarts) {
  const std::string busy = deferred + "agent_busy";
  start({busy, std::nullopt}, true);
  loop->advance(100);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(lines.at(0),
            "maintenance lease not ready yet (try 1, 1 s, Hermes engine still starting): " + busy);
  EXPECT_EQ(result, std::nullopt);

  lines.clear();
  probes = 0;
  start({busy, std::nullopt}, false);
  loop->advance(100);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(result, busy);
  EXPECT_TRUE(lines.empty()) << "refused on the first try: nothing logged";

  // A final refusal needs no probe.
  probes = 0;
  start({deferred + "session_busy"});
  loop->advance(100);
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(result, deferred + "session_busy");
}

TEST_F(LeaseCampaign, TheWindowEndsACampaignWithTheLastRefusalUnchanged) {
  const std::string text = "Tavrin is working on a chat reply \u2014 updates when it finishes";
  start({text});
  loop->advance(1000);
  EXPECT_EQ(doneCalls, 1);
  EXPECT_EQ(result, text);
  // Asked at 0, 6, 12, …: the answer to the request at 240 arrives at 241.
  ASSERT_FALSE(askedAt.empty());
  // The answer at 235 s is still inside the window, so one more request leaves at 240; its answer
  // is past the limit and ends the campaign.
  EXPECT_EQ(askedAt.back(), 240);
  EXPECT_EQ(lines.back(),
            "maintenance lease still refused after " + std::to_string(askedAt.size()) + " tries: " + text);
}

// The request times are noted from the clock that setNow moves, so they jump too. The test
// therefore relies on the seconds in the log lines and on the number of requests.
TEST_F(LeaseCampaign, TheWindowIsMeasuredOnTheMonotonicClock) {
  const std::string refusal = deferred + "cannot verify all local runtimes";
  // The wall clock set an hour ahead after the first answer, then a day back after the second:
  // neither ends the window early nor stretches it.
  start({refusal});
  loop->advance(1);
  loop->setNow(loop->now() + 3600);
  // Covers the pause of 5 s and the 1 s of the second answer, which puts the next clock change
  // right after that answer.
  loop->advance(6);
  loop->setNow(loop->now() - 86400);
  loop->advance(1000);
  EXPECT_EQ(doneCalls, 1);
  ASSERT_GE(askedAt.size(), 2u);
  EXPECT_EQ(lines.front(), "maintenance lease not ready yet (try 1, 1 s): " + refusal);
  EXPECT_EQ(lines.at(1), "maintenance lease not ready yet (try 2, 7 s): " + refusal);
  EXPECT_EQ(lines.back(),
            "maintenance lease still refused after " + std::to_string(askedAt.size()) + " tries: " + refusal);
  // Asked every 6 s of uptime until the window of 240 s was spent, as without the changes.
  EXPECT_EQ(askedAt.size(), 41u);
}

TEST_F(LeaseCampaign, ARefusalThatWaitingCannotChangeEndsAtOnce) {
  start({"Cannot retain local maintenance recovery token"});
  loop->advance(100);
  // 100 s would have left room for many more requests at one every 6 s.
  EXPECT_EQ(askedAt.size(), 1u);
  EXPECT_EQ(result, "Cannot retain local maintenance recovery token");
}

class EngineProbe : public HttpFixture {};

// Only a 200 whose JSON object holds the boolean false counts as starting. The string "false", 0,
// a missing key, an array, a 503 and a failed request all give false, which leaves a busy agent's
// refusal final.
TEST_F(EngineProbe, StartingOnlyWithUpstreamReachableFalse) {
  const std::string url = "http://127.0.0.1:48023/tavrin/health";
  struct Case {
    long status;
    const char* body;
    bool starting;
  };
  const Case cases[] = {
      {200, R"({"upstream_reachable":false})", true},
      {200, R"({"upstream_reachable":true})", false},
      {200, R"({"upstream_reachable":"false"})", false},
      {200, R"({"upstream_reachable":0})", false},
      {200, "{}", false},
      {200, "[false]", false},
      {503, R"({"upstream_reachable":false})", false},
      {0, "", false},
  };
  for (const auto& c : cases) {
    http->answer(url, c.status, c.body);
    // Optional, so that a callback that has not come yet differs from one that said false.
    std::optional<bool> got;
    TavrinLeaseRetry::engineStarting(*http, loop, url, [&](bool s) { got = s; });
    EXPECT_FALSE(got.has_value()) << "called back on the main loop, not on the caller's stack";
    loop->drain();
    EXPECT_EQ(got, c.starting) << c.status << " " << c.body;
  }
  EXPECT_EQ(http->requests().back().timeout, 5);
  EXPECT_EQ(http->requests().back().method, "GET");
}

}  // namespace
}  // namespace tavrin::test
