// "prepare-update", "apply-guest-update", the standard admission and the lease recovery tick,
// on virtual time with the fake machine, a fake HTTP client and bridges on spare ports.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "app/FakeHostMachine.h"
#include "app/HostDelegate.h"
#include "basics/TavrinLoopback.h"
#include "basics/TavrinShared.h"
#include "guestupdate/GuestPayload.h"
#include "guestupdate/ReleaseBundle.h"
#include "guestupdate/TavrinUpdate.h"
#include "maintenance/Maintenance.h"
#include "platform/foundation/HostFacts.h"
#include "protocol/TavrinGuestPatchCommand.h"
#include "support/ControllerFixture.h"
#include "support/FakeHttp.h"
#include "support/FakeMachine.h"
#include "support/FakeVsock.h"
#include "support/StatusText.h"
#include "support/TestEnv.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Serves as the request's nonce and, once a lease is taken, as the token that
// recordedMaintenanceToken() must return, so a test can compare the two directly.
const std::string nonce = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
const std::string leaseURL = "http://127.0.0.1:48023/tavrin/v1/maintenance";
const std::string healthURL = "http://127.0.0.1:48023/tavrin/health";
// The health reply that counts as no work: liveness known, nothing active and nothing queued.
// Admission also needs the guest's own answers before it calls the guest quiet.
const std::string quietHealth = R"({"queue":{"liveness_available":true,"active":0,"queued":0}})";

// Requests and answers pass through files: request() and response() for prepare,
// guest-command.json and guest-response.json for apply. A test writes one, calls guestUpdates or
// sends the delegate's word, moves the loop on and reads the answer. Guest replies come from three
// places: `http` for lease and health, `controlAnswers` for the control port, and patchAnswered()
// for the developer shell. No guest runs until bootGuest(), and the host does not count as holding
// its ports until holdLoopback().
class HostGuestUpdate : public ControllerFixture {
 public:
  using ControllerFixture::vm;
  void SetUp() override {
    ControllerFixture::SetUp();
    bundle = std::make_unique<ReleaseBundle>(home->path() / "Applications/Tavrin.app", "123");
    bundle->write();
    // Puts the host inside the app made above, so that the app path in request() is the one the
    // delegate belongs to; a request naming another path is dropped.
    ctx->bundle = bundle->app() / "Contents/Library/LoginItems/Tavrin Host.app";
    makeController();
    auto none = [] { return std::shared_ptr<VirtioSocketDevice>(); };
    // Port 0 lets the system pick a spare port, and `none` gives the bridge no guest device. The
    // bridges are only created here; holdLoopback() starts them, so a test can also run with ports
    // that were never bound.
    for (uint32_t guestPort : {TavrinShared::guestUXPort, TavrinShared::guestSetupPort})
      bridges.push_back(std::make_shared<LoopbackBridge>(loop, 0, guestPort, none));
    HostDelegate::Parts parts;
    parts.controller = vm;
    parts.updateMemory = links->memory();
    parts.osUpdates = updates;
    parts.bridges = bridges;
    parts.activity = activity;
    parts.terminate = [this] { ++terminated; };
    delegate = HostDelegate::make(ctx, std::move(parts));
    guestUpdates = &delegate->guestUpdates();
  }
  void TearDown() override {
    delegate.reset();
    machine.reset();
    vm.reset();
    ControllerFixture::TearDown();
  }

  void holdLoopback() {
    for (auto& b : bridges) ASSERT_TRUE(b->start());
  }
  // A running guest whose control port answers the next commands from `controlAnswers`.
  void bootGuest(std::optional<double> powerOffAfter = 5) {
    // Seconds the fake takes to power off once asked; without a value it ignores the request. It
    // has to be set before start(), which makes the machine from `factory->next`.
    factory->next.powerOffAfter = powerOffAfter;
    vm->start();
    loop->drain();
    vm->setState(VMController::State::running);
    machine = factory->last();
    auto original = machine->device->onConnect;
    machine->device->onConnect = [this, original](uint32_t port, int fd) {
      // Each connection to the control port takes one reply from the front of the queue, and
      // closing the sending side marks its end. With the queue empty, the connection gets no
      // scripted reply.
      if (port == TavrinShared::guestControlPort && !controlAnswers.empty()) {
        std::string reply = controlAnswers.front();
        controlAnswers.pop_front();
        writeAll(fd, reply);
        ::shutdown(fd, SHUT_WR);
      }
      if (original) original(port, fd);
    };
  }

  // A request that is current by default, valid for 60 s from the loop's now. `changes` overrides
  // single fields, and a null removes the field: {"nonce", nullptr} gives a request with no nonce
  // at all, not one whose nonce is null.
  Json request(Json changes = Json::object()) {
    Json r = {{"nonce", nonce},
              {"pid", ::getpid()},
              {"appPath", bundle->app().string()},
              {"peer", 1},
              {"expires", loop->now() + 60}};
    for (auto& [k, v] : changes.items()) {
      if (v.is_null())
        r.erase(k);
      else
        r[k] = v;
    }
    return r;
  }
  void writeRequest(const Json& r) {
    EXPECT_TRUE(TavrinUpdate::write(r, TavrinUpdate::request(), *links->memory().reportedFolders).ok());
  }
  void writeCommand(const Json& r) {
    EXPECT_TRUE(
        TavrinUpdate::write(r, TavrinUpdate::dir() / "guest-command.json", *links->memory().reportedFolders)
            .ok());
  }
  Json hostResponse() { return TavrinUpdate::json(TavrinUpdate::response()); }
  Json guestResponse() { return TavrinUpdate::json(TavrinUpdate::dir() / "guest-response.json"); }
  // The guest update payload on offer (an ordinary transaction, or a cold one).
  void offerPayload(bool cold = false) {
    Json j = {{"phase", "guest-activating"},
              {"dataHome", TavrinShared::supportDir().string()},
              {"appPath", bundle->app().string()},
              {"releaseID", "tavrin-0.5.0"},
              {"diskIdentity", TavrinShared::diskIdentity()},
              {"nonce", "0b7c4a52-1f0e-4f33-9d3b-2a6e7c1d5e90"}};
    if (cold) j["kind"] = "legacy-cold";
    EXPECT_TRUE(TavrinUpdate::write(j, TavrinUpdate::journal(), *links->memory().reportedFolders).ok());
    // Checks the offer here, so a test that expects an update to be ignored cannot pass merely
    // because the journal was not accepted as an offer.
    ASSERT_TRUE(TavrinShared::guestUpdatePayload(*links->memory().payloads));
  }
  // Counts what the present fake client has seen; after freshHttp() the count starts again from 0.
  size_t leaseRequests(const std::string& method) {
    size_t n = 0;
    for (auto& r : http->requests())
      if (r.url == leaseURL && r.method == method) ++n;
    return n;
  }
  size_t leaseTraffic() { return leaseRequests("POST") + leaseRequests("DELETE"); }
  std::string hostLog() { return readFile(TavrinShared::logsDir() / "host.log"); }
  // The guest's developer shell answers the script with `output` and ends.
  bool patchAnswered(const std::string& output,
                     const std::string& script = TavrinGuestPatchCommand::baseScript) {
    auto* device = machine->device.get();
    size_t at = 0;
    bool found = false;
    // Finds the connection by port and by content: the shell must have received exactly this
    // script and a line feed, so a wrong script makes the helper return false. The search turns
    // the loop in up to 1000 short waits.
    for (int attempt = 0; attempt < 1000 && !found; ++attempt)
      found = loop->runUntil(
          [&] {
            for (size_t i = 0; i < device->connectedPorts.size(); ++i)
              if (device->connectedPorts[i] == TavrinShared::guestDevShellPort &&
                  device->received(i) == script + "\n") {
                at = i;
                return true;
              }
            return false;
          },
          0.01);
    if (!found) return false;
    // Replies and closes the sending side as a shell that ends does, then waits for
    // `patchingGuest` to drop. The response file is there by then, so callers read it straight
    // away.
    writeAll(device->guestEnds[at], output);
    ::shutdown(device->guestEnds[at], SHUT_WR);
    return loop->runUntil([&] { return !activity->patchingGuest(); });
  }

  std::shared_ptr<FakeMachine> machine;
  std::unique_ptr<ReleaseBundle> bundle;
  HostLoopback::Bridges bridges;
  std::shared_ptr<HostActivity> activity = std::make_shared<HostActivity>();
  std::shared_ptr<FakeOSUpdates> updates = std::make_shared<FakeOSUpdates>();
  std::shared_ptr<HostDelegate> delegate;
  HostGuestUpdates* guestUpdates = nullptr;
  std::deque<std::string> controlAnswers;
  int terminated = 0;
};

// Everything else is in order here, with a running guest, an offered payload and a lease that
// would be granted, so only the one changed field can be the reason for the silence.
TEST_F(HostGuestUpdate, RequestsAndCommandsThatAreNotCurrentGetNoAnswer) {
  holdLoopback();
  bootGuest();
  offerPayload();
  http->answer(leaseURL, 201, R"({"ok":true})");
  // Makes a process ID that has just stopped being in use. The waitpid is needed: an ended child
  // keeps its entry until it is collected and would still look alive to a signal check.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  struct Case {
    const char* name;
    Json changes;
  };
  // Some values are chosen to slip past a loose check. 4294967296 is 2^32, so that plus this
  // process's ID, say 1234, becomes 1234 again when cut to 32 bits; 1.5 becomes 1 when made whole;
  // and the nonce without hyphens has the 36 characters of a real UUID.
  const Case cases[] = {
      {"expired", {{"expires", loop->now() - 1}}},
      {"expiring now", {{"expires", loop->now()}}},
      {"expiry not a number", {{"expires", "tomorrow"}}},
      {"no expiry", {{"expires", nullptr}}},
      {"dead pid", {{"pid", child}}},
      {"pid zero", {{"pid", 0}}},
      {"pid beyond 32 bits", {{"pid", 4294967296ll + ::getpid()}}},
      {"pid as text", {{"pid", std::to_string(::getpid())}}},
      {"another app path", {{"appPath", (home->path() / "Other/Tavrin.app").string()}}},
      {"app path as a folder of it", {{"appPath", bundle->app().string() + "/"}}},
      {"other peer", {{"peer", 2}}},
      {"peer as text", {{"peer", "1"}}},
      {"peer not whole", {{"peer", 1.5}}},
      {"nonce not a UUID", {{"nonce", "6F9619FF8B86D011B42D00C04FC964FF0000"}}},
      {"no nonce", {{"nonce", nullptr}}},
  };
  for (const auto& c : cases) {
    writeRequest(request(c.changes));
    guestUpdates->prepareUpdate();
    writeCommand(request(c.changes));
    guestUpdates->applyGuestUpdate();
    loop->advance(1);
    EXPECT_FALSE(fs::exists(TavrinUpdate::response())) << c.name;
    EXPECT_FALSE(fs::exists(TavrinUpdate::dir() / "guest-response.json")) << c.name;
    EXPECT_FALSE(activity->guestUpdateBusy()) << c.name;
  }
  EXPECT_EQ(leaseTraffic(), 0u);
  EXPECT_EQ(terminated, 0);
}

TEST_F(HostGuestUpdate, PrepareDuringAnOSUpdateAnswersBusyWithoutCheckingTheRest) {
  holdLoopback();
  bootGuest();
  updates->isBusy = true;
  // Long past, yet the answer is "busy", because the OS update is checked before the expiry.
  writeRequest(request({{"expires", 0}}));
  delegate->command("prepare-update");  // no handler yet: the word reaches nothing
  EXPECT_FALSE(fs::exists(TavrinUpdate::response()));
  guestUpdates->start();
  delegate->command("prepare-update");
  EXPECT_EQ(hostResponse(), (Json{{"nonce", nonce},
                                  {"state", "busy"},
                                  {"error", "TavrinOS is updating; try again when it finishes"}}));
  fs::remove(TavrinUpdate::response());
  writeRequest(request({{"nonce", 5}}));
  guestUpdates->prepareUpdate();
  EXPECT_FALSE(fs::exists(TavrinUpdate::response())) << "no text nonce, no answer";
  EXPECT_FALSE(activity->preparingUpdate());
  EXPECT_EQ(leaseTraffic(), 0u);
}

// With no guest booted there is no lease and no stop: the answer and the end both come inside the
// call. "123" is the build the bundle was made with in SetUp.
TEST_F(HostGuestUpdate, PrepareWithTheGuestStoppedAnswersStoppedAtOnceAndQuits) {
  holdLoopback();
  writeRequest(request());
  guestUpdates->prepareUpdate();
  EXPECT_EQ(hostResponse(), (Json{{"nonce", nonce},
                                  {"state", "stopped"},
                                  {"build", "123"},
                                  {"dataHome", TavrinShared::supportDir().string()}}));
  EXPECT_TRUE(delegate->activity().quitting());
  EXPECT_EQ(terminated, 1);
  EXPECT_EQ(leaseTraffic(), 0u) << "no guest to ask for a lease";
}

TEST_F(HostGuestUpdate, PrepareTakesTheLeaseStopsTheGuestAndKeepsTheLeaseRecorded) {
  holdLoopback();
  bootGuest(5);
  http->answer(leaseURL, 201, R"({"ok":true})");
  writeRequest(request());
  guestUpdates->prepareUpdate();
  loop->drain();
  EXPECT_TRUE(activity->preparingUpdate());
  EXPECT_EQ(leaseRequests("POST"), 1u);
  EXPECT_NE(hostLog().find("update stop: asking TavrinOS to power off cleanly (budget 90 s)"),
            std::string::npos);
  guestUpdates->prepareUpdate();
  EXPECT_EQ(leaseRequests("POST"), 1u) << "a second prepare is ignored";
  // The fake powers off 5 s after it is asked, so 6 s are enough and far inside the 90 s budget.
  loop->advance(6);
  EXPECT_TRUE(machine->poweroffReceived);
  EXPECT_EQ(machine->stopCalls, 0) << "a clean stop";
  EXPECT_EQ(hostResponse()["state"], "stopped");
  EXPECT_EQ(terminated, 1);
  EXPECT_EQ(TavrinUpdate::recordedMaintenanceToken(), nonce);
  EXPECT_EQ(leaseRequests("DELETE"), 0u);
}

TEST_F(HostGuestUpdate, ACleanStopThatTimesOutAnswersFailedReleasesTheLeaseAndKeepsTheGuest) {
  struct Case {
    Json maintenance;
    double budget;
  };
  // Of these values only the boolean true lengthens the budget to 240 s. The null removes the
  // field and "yes" is text, and both leave it at 90 s.
  const Case cases[] = {{nullptr, 90}, {true, 240}, {"yes", 90}};
  holdLoopback();
  bootGuest(std::nullopt);  // ignores the power-off
  http->answer(leaseURL, 201, R"({"ok":true})");
  for (const auto& c : cases) {
    vm->setState(VMController::State::running);
    fs::remove(TavrinUpdate::response());
    writeRequest(request({{"maintenance", c.maintenance}}));
    guestUpdates->prepareUpdate();
    loop->drain();
    EXPECT_NE(hostLog().find("(budget " + std::to_string(int(c.budget)) + " s)"), std::string::npos);
    // Stops one second short: for the 90 s budget nothing may be answered at 89 s, and the last
    // second brings the failure.
    loop->advance(c.budget - 1);
    EXPECT_FALSE(fs::exists(TavrinUpdate::response())) << c.budget;
    // From here the lease address answers a release instead of a grant; the DELETE goes out when
    // the budget ends, so the reply has to be changed before the last second.
    http->answer(leaseURL, 200, R"({"ok":true})");
    loop->advance(1);
    EXPECT_EQ(hostResponse(), (Json{{"nonce", nonce},
                                    {"state", "failed"},
                                    {"error", "Clean shutdown not confirmed; rollback disk retained"}}));
    EXPECT_FALSE(activity->preparingUpdate());
    EXPECT_EQ(leaseRequests("DELETE"), 1u);
    EXPECT_FALSE(fs::exists(TavrinUpdate::maintenanceJournal())) << "released";
    EXPECT_EQ(machine->stopCalls, 0) << "never forced";
    EXPECT_EQ(terminated, 0);
    // A new client restarts the request counts, so each pass can expect exactly 1 DELETE, and the
    // grant has to be set up again for it.
    freshHttp();
    http->answer(leaseURL, 201, R"({"ok":true})");
  }
}

TEST_F(HostGuestUpdate, ARefusedLeaseAnswersBusyWithItsText) {
  holdLoopback();
  bootGuest();
  // With both fields present the text comes from `message`; a refusal that has only `error` is
  // shown by its code, as in the apply test further down.
  http->answer(leaseURL, 409,
               R"({"message":"A terminal session is open","error":"standalone_session_busy"})");
  writeRequest(request());
  guestUpdates->prepareUpdate();
  loop->drain();
  EXPECT_EQ(hostResponse(), (Json{{"nonce", nonce},
                                  {"state", "busy"},
                                  {"error", "Local maintenance deferred: A terminal session is open"}}));
  EXPECT_FALSE(activity->preparingUpdate());
  EXPECT_EQ(leaseRequests("POST"), 1u) << "no campaign before a stop";
  EXPECT_FALSE(machine->poweroffReceived);
}

TEST_F(HostGuestUpdate, AGuestWithoutLeasesIsAdmittedByItsWork) {
  holdLoopback();
  bootGuest();
  http->answer(leaseURL, 404);
  http->answer(healthURL, 200, quietHealth);
  // Two replies, taken in the order the host asks: first "work", then "update-status". The one
  // agent entry is enough to refuse, although the health reply is quiet.
  controlAnswers = {R"([{"kind":"agent","name":"Hermes is working"}])", R"({"update_available":false})"};
  writeRequest(request());
  guestUpdates->prepareUpdate();
  ASSERT_TRUE(loop->runUntil([&] { return fs::exists(TavrinUpdate::response()); }));
  const std::string text = "Tavrin is working on an agent task \u2014 updates when it finishes";
  EXPECT_EQ(hostResponse(), (Json{{"nonce", nonce}, {"state", "busy"}, {"error", text}}));
  EXPECT_NE(hostLog().find("update admission (standard guest): " + text), std::string::npos);
  EXPECT_FALSE(fs::exists(TavrinUpdate::maintenanceJournal())) << "a guest without leases keeps no journal";
  std::vector<std::string> commands;
  for (size_t i = 0; i < machine->device->guestEnds.size(); ++i)
    commands.push_back(machine->device->received(i));
  EXPECT_EQ(commands, (std::vector<std::string>{"work\n", "update-status\n"}));

  // Quiet: the stop goes ahead.
  controlAnswers = {"[]", R"({"update_available":false})"};
  fs::remove(TavrinUpdate::response());
  guestUpdates->prepareUpdate();
  ASSERT_TRUE(loop->runUntil([&] { return machine->poweroffReceived; }));
  EXPECT_NE(hostLog().find("update admission (standard guest): quiet"), std::string::npos);
}

TEST_F(HostGuestUpdate, AdmissionWithoutARunningGuestCannotTell) {
  http->answer(healthURL, 200, quietHealth);
  // A value no result gives, so the wait can tell "not called yet" from a success, which has no
  // failure text.
  std::optional<std::string> got = "unset";
  guestUpdates->admitStandardGuest([&](Status r) { got = failureText(r); });
  ASSERT_TRUE(loop->runUntil([&] { return got != "unset"; }));
  EXPECT_EQ(got, "Tavrin couldn't check what is running on this Mac \u2014 it updates when it can");

  holdLoopback();
  bootGuest();
  controlAnswers = {"[]", "{}"};
  // The body still reads quiet, but the status is 503, so the reply does not count and the host
  // cannot tell.
  http->answer(healthURL, 503, quietHealth);
  got = "unset";
  guestUpdates->admitStandardGuest([&](Status r) { got = failureText(r); });
  ASSERT_TRUE(loop->runUntil([&] { return got != "unset"; }));
  EXPECT_EQ(got, "Tavrin couldn't check what is running on this Mac \u2014 it updates when it can");
  EXPECT_EQ(http->requests().back().timeout, 5);
}

TEST_F(HostGuestUpdate, ApplyRunsThePatchAndAnswersWithTheReceiptOnce) {
  holdLoopback();
  bootGuest();
  offerPayload();
  http->answer(leaseURL, 201, R"({"ok":true})");
  writeCommand(request());
  guestUpdates->start();
  delegate->command("apply-guest-update");
  loop->drain();
  EXPECT_TRUE(activity->patchingGuest());
  guestUpdates->applyGuestUpdate();
  EXPECT_EQ(leaseRequests("POST"), 1u) << "ignored while busy";
  // The receipt is the JSON after the TAVRIN_PATCH_OK marker; the line before it is ordinary
  // output and is skipped.
  ASSERT_TRUE(patchAnswered("updating\nTAVRIN_PATCH_OK {\"patch\":\"mac-stack-v1\"}\n"));
  EXPECT_EQ(guestResponse(),
            (Json{{"nonce", nonce}, {"state", "applied"}, {"receipt", {{"patch", "mac-stack-v1"}}}}));
  EXPECT_EQ(TavrinUpdate::recordedMaintenanceToken(), nonce) << "the lease is not released after the patch";

  guestUpdates->applyGuestUpdate();
  loop->drain();
  EXPECT_EQ(leaseRequests("POST"), 1u) << "an answered nonce is ignored";
  EXPECT_FALSE(activity->patchingGuest());
}

TEST_F(HostGuestUpdate, ApplyWhosePatchGivesNoReceiptFails) {
  holdLoopback();
  bootGuest();
  offerPayload();
  http->answer(leaseURL, 201, R"({"ok":true})");
  writeCommand(request());
  guestUpdates->applyGuestUpdate();
  loop->drain();
  ASSERT_TRUE(patchAnswered("AssertionError\n"));
  EXPECT_EQ(guestResponse(), (Json{{"nonce", nonce},
                                   {"state", "failed"},
                                   {"error", "Guest migration failed; private updater.log retained"}}));
}

TEST_F(HostGuestUpdate, ApplyCampaignRefusedAnswersFailedWithTheLastRefusal) {
  holdLoopback();
  bootGuest();
  offerPayload();
  http->answer(leaseURL, 409, R"({"error":"runtime_operation_in_flight"})");
  writeCommand(request());
  guestUpdates->applyGuestUpdate();
  // Only work that is already due runs here and no time passes, so this refusal is final at once.
  // The code used in the next test is retried instead.
  loop->drain();
  EXPECT_EQ(guestResponse(), (Json{{"nonce", nonce},
                                   {"state", "failed"},
                                   {"error", "Local maintenance deferred: runtime_operation_in_flight"}}));
  EXPECT_FALSE(activity->patchingGuest());
}

TEST_F(HostGuestUpdate, ApplyRetriesALeaseThatIsNotReadyYet) {
  holdLoopback();
  bootGuest();
  offerPayload();
  http->answer(leaseURL, 409, R"({"error":"standalone_session_busy"})");
  writeCommand(request());
  guestUpdates->applyGuestUpdate();
  // The counts fit a try every 5 s: 0, 5 and 10 s make 3 requests by 11 s, and the fourth, at 15
  // s, falls in the next 5 s and finds the lease granted.
  loop->advance(11);
  EXPECT_EQ(leaseRequests("POST"), 3u);
  http->answer(leaseURL, 201, R"({"ok":true})");
  loop->advance(5);
  EXPECT_NE(hostLog().find("maintenance lease granted on try 4"), std::string::npos);
  ASSERT_TRUE(patchAnswered("TAVRIN_PATCH_OK {}\n"));
  EXPECT_EQ(guestResponse()["state"], "applied");
}

// One command file serves all the steps. It stays usable because the ignored calls write no
// answer, and an answered nonce would be dropped; the last step therefore fails for the ports
// alone.
TEST_F(HostGuestUpdate, ApplyIsIgnoredOrRefusedBeforeAskingTheGuest) {
  bootGuest();
  writeCommand(request());
  guestUpdates->applyGuestUpdate();
  EXPECT_FALSE(fs::exists(TavrinUpdate::dir() / "guest-response.json")) << "no payload offered";
  offerPayload();
  updates->isBusy = true;
  guestUpdates->applyGuestUpdate();
  EXPECT_FALSE(fs::exists(TavrinUpdate::dir() / "guest-response.json")) << "an OS update runs";
  updates->isBusy = false;
  activity->setPreparingUpdate(true);
  guestUpdates->applyGuestUpdate();
  EXPECT_FALSE(fs::exists(TavrinUpdate::dir() / "guest-response.json")) << "a prepare runs";
  activity->setPreparingUpdate(false);

  // The bridges never bound: another user's host has the ports.
  guestUpdates->applyGuestUpdate();
  EXPECT_EQ(guestResponse(),
            (Json{{"nonce", nonce}, {"state", "failed"}, {"error", TavrinLoopback::takenText}}));
  EXPECT_FALSE(activity->patchingGuest());
  EXPECT_EQ(leaseTraffic(), 0u);
}

TEST_F(HostGuestUpdate, ApplyInAMaintenanceBootTakesNoLeaseAndRunsTheColdScript) {
  holdLoopback();
  bootGuest();
  // The cold offer brings a bootstrap token, checked next; with it the patch goes ahead without a
  // lease and the shell must get script(true), not the base script.
  offerPayload(true);
  ASSERT_TRUE(TavrinShared::coldBootstrapToken(*links->memory().payloads));
  writeCommand(request());
  guestUpdates->applyGuestUpdate();
  loop->drain();
  ASSERT_TRUE(patchAnswered("TAVRIN_PATCH_OK {\"cold\":true}\n", TavrinGuestPatchCommand::script(true)));
  EXPECT_EQ(guestResponse()["receipt"], (Json{{"cold", true}}));
  EXPECT_EQ(leaseTraffic(), 0u);
}

TEST_F(HostGuestUpdate, TheRecoveryTickReleasesARecordedLeaseOnlyWhenNothingWaits) {
  holdLoopback();
  bootGuest();
  EXPECT_TRUE(TavrinUpdate::write({{"token", "T"}}, TavrinUpdate::maintenanceJournal(),
                                  *links->memory().reportedFolders)
                  .ok());
  http->answer(leaseURL, 200, R"({"ok":true})");
  guestUpdates->start();

  struct Case {
    const char* name;
    // The functions reach the fixture through a reference to it, which the language allows from a
    // test body only for public members.
    std::function<void(HostGuestUpdate&)> block, unblock;
  };
  const Case blockers[] = {
      {"guest not running", [](HostGuestUpdate& t) { t.vm->setState(VMController::State::starting); },
       [](HostGuestUpdate& t) { t.vm->setState(VMController::State::running); }},
      {"patch running", [](HostGuestUpdate& t) { t.activity->setPatchingGuest(true); },
       [](HostGuestUpdate& t) { t.activity->setPatchingGuest(false); }},
      {"prepare running", [](HostGuestUpdate& t) { t.activity->setPreparingUpdate(true); },
       [](HostGuestUpdate& t) { t.activity->setPreparingUpdate(false); }},
      {"payload offered", [](HostGuestUpdate& t) { t.offerPayload(); },
       [](HostGuestUpdate&) { fs::remove(TavrinUpdate::journal()); }},
  };
  // Nine seconds span several ticks, as one comes within the 3 s waited at the end. No time passes
  // between unblocking and the next block, so no tick can slip in between the cases.
  for (const auto& b : blockers) {
    b.block(*this);
    loop->advance(9);
    EXPECT_EQ(leaseRequests("DELETE"), 0u) << b.name;
    b.unblock(*this);
  }
  loop->advance(3);
  ASSERT_EQ(leaseRequests("DELETE"), 1u);
  // The release names the recorded token, and its success deletes the journal. With the token gone
  // the later ticks have nothing to send.
  EXPECT_EQ(http->requests().back().body, R"({"token":"T"})");
  EXPECT_FALSE(fs::exists(TavrinUpdate::maintenanceJournal()));
  loop->advance(30);
  EXPECT_EQ(leaseRequests("DELETE"), 1u) << "no token, nothing to do";
}

TEST_F(HostGuestUpdate, TheRecoveryTickSendsOneReleaseAtATime) {
  holdLoopback();
  bootGuest();
  EXPECT_TRUE(TavrinUpdate::write({{"token", "T"}}, TavrinUpdate::maintenanceJournal(),
                                  *links->memory().reportedFolders)
                  .ok());
  http->answer(leaseURL, 500, R"({"error":"stuck"})");
  // Holds back replies, so the first DELETE stays in flight while 90 s of ticks go by.
  http->hold(true);
  guestUpdates->start();
  // An endpoint that hangs: the ticks wait for the one release in flight.
  loop->advance(90);
  EXPECT_EQ(leaseRequests("DELETE"), 1u);
  EXPECT_EQ(http->waiting(), 1u);
  // Its answer (a refusal) lets the next tick try again.
  http->release();
  ASSERT_TRUE(loop->runUntil([&] { return http->delivered() == 1; }));
  loop->drain();
  loop->advance(3);
  EXPECT_EQ(leaseRequests("DELETE"), 2u);
  http->hold(false);
  http->release();
}

TEST_F(HostGuestUpdate, PrepareWhileAPatchRunsAnswersBusyAndKeepsTheGuestUp) {
  holdLoopback();
  bootGuest();
  offerPayload();
  http->answer(leaseURL, 201, R"({"ok":true})");
  writeCommand(request());
  guestUpdates->applyGuestUpdate();
  loop->drain();
  ASSERT_TRUE(activity->patchingGuest());
  // This request is otherwise current, so the running patch alone decides the answer. Prepare must
  // not stop the guest here, as the patch would lose the shell it is running in.
  writeRequest(request());
  guestUpdates->prepareUpdate();
  loop->advance(1);
  EXPECT_EQ(hostResponse(), (Json{{"nonce", nonce},
                                  {"state", "busy"},
                                  {"error", "TavrinOS is applying an update; try again when it finishes"}}));
  EXPECT_FALSE(activity->preparingUpdate());
  EXPECT_EQ(vm->state(), VMController::State::running);
  EXPECT_EQ(leaseRequests("POST"), 1u) << "the patch's lease is not asked for again";
  ASSERT_TRUE(patchAnswered("TAVRIN_PATCH_OK {}\n"));
  EXPECT_EQ(guestResponse()["state"], "applied");
  EXPECT_EQ(terminated, 0);
}

TEST_F(HostGuestUpdate, TheRecoveryTickWaitsForTheLoopback) {
  bootGuest();
  EXPECT_TRUE(TavrinUpdate::write({{"token", "T"}}, TavrinUpdate::maintenanceJournal(),
                                  *links->memory().reportedFolders)
                  .ok());
  http->answer(leaseURL, 200, R"({"ok":true})");
  guestUpdates->start();
  loop->advance(9);
  EXPECT_EQ(leaseRequests("DELETE"), 0u);
  // The delegate shares these bridges, so starting them is enough for the next tick to go ahead;
  // nothing has to tell it.
  holdLoopback();
  loop->advance(3);
  EXPECT_EQ(leaseRequests("DELETE"), 1u);
}

}  // namespace
}  // namespace tavrin::test
