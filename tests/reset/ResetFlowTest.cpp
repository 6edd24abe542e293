/*
 * Runs a ResetFlow against a fake host, fake services and a fake screen, so a reset can be
 * followed step by step without stopping or erasing anything real. A test starts with resetForApp
 * or resetTavrinOS, answers the dialogs through the screen where there are any, then plays the
 * host's part by firing the stored completion or timeout. Results are read from the host's flags
 * and counters, the fixture's recording vectors, and the response file or the top alert. The
 * service lambdas read fixture members when called, so a test can change an answer between two
 * steps of one reset.
 */
#include "basics/TavrinShared.h"
#include "guestupdate/TavrinUpdate.h"
#include "reset/ResetFlow.h"
#include "support/FakeScreen.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::FakeScreen;

// Compared whole with the error in the response file and with the dialog text, so a change of
// wording in the flow has to be made here too.
const std::string kShuttingDown = "TavrinOS is already shutting down. Try again in a minute.";
const std::string kUpdating = "TavrinOS is updating. Reset it after the update finishes.";

struct FakeHost : ResetFlow::Host {
  bool resetting() const override { return resetting_; }
  void setResetting(bool on) override { resetting_ = on; }
  void setQuitting(bool on) override { quitting_ = on; }
  bool anyUpdateBusy() override { return busy; }
  bool machineActive() override { return active; }
  // Stores both callbacks and returns without calling either, which leaves the flow in the middle
  // of a stop until the test picks an outcome. A later call replaces the pair.
  void stopMachine(double b, std::function<void()> onTimeout, std::function<void()> completion) override {
    ++stops;
    budget = b;
    timeout = std::move(onTimeout);
    stopped = std::move(completion);
  }
  void terminate() override { ++terminations; }

  // Ends a stop that worked. The guest must be inactive before the completion runs, because
  // launchEraserFn checks that from inside it. The completion is moved to a local first, so a new
  // stop begun from within it could store its own callback without destroying the running one.
  // Call it once per stop.
  void finishStop() {
    active = false;
    auto c = std::move(stopped);
    c();
  }
  // The guest starts out active, so by default a reset has to stop it first; tests of a stopped
  // guest clear this before they begin.
  bool resetting_ = false, quitting_ = false, busy = false, active = true;
  int stops = 0, terminations = 0;
  double budget = 0;
  // Tests call timeout directly. That leaves active true, as when a guest is still running at the
  // end of its budget.
  std::function<void()> timeout, stopped;
};

// The computer as the reset sees it; each test sets what it answers.
struct FakeServices : ResetFlow::Services {
  // Calling an empty std::function throws std::bad_function_call, so SetUp fills in all of these
  // before a test can reach them.
  std::function<bool()> appRunningFn, osInstalledFn;
  std::function<std::optional<fs::path>()> hostBundleFn;
  std::function<void(const fs::path&)> openApplicationFn;
  std::function<TavrinResetPlan::Plan()> currentPlanFn;
  std::function<bool(const TavrinResetPlan::Plan&, const std::vector<int32_t>&)> launchEraserFn;
  std::function<bool(const fs::path&, const Trash::DeletionDate&)> trashAppFn;
  std::function<int32_t()> pidFn;
  bool appRunning() override { return appRunningFn(); }
  bool osInstalled() override { return osInstalledFn(); }
  std::optional<fs::path> hostBundle() override { return hostBundleFn(); }
  void openApplication(const fs::path& app) override { openApplicationFn(app); }
  TavrinResetPlan::Plan currentPlan() override { return currentPlanFn(); }
  bool launchEraser(const TavrinResetPlan::Plan& plan, const std::vector<int32_t>& pids) override {
    return launchEraserFn(plan, pids);
  }
  bool trashApp(const fs::path& app, const Trash::DeletionDate& date) override {
    return trashAppFn(app, date);
  }
  int32_t pid() override { return pidFn(); }
};

class ResetFlowTest : public test::HomeFixture {
 protected:
  void SetUp() override {
    // The base goes first, as the lines below use its ctx and home.
    HomeFixture::SetUp();
    ctx->alerts->setPresenter(ui);
    flow = std::make_shared<ResetFlow>(host, ctx->loop, ctx->alerts, services);
    // Neither bundle is created on disk here. Tests that need the app to exist create it
    // themselves, which changes the buttons the dialog offers.
    fs::path hostBundle = home->path() / "Apps/Tavrin.app/Contents/Library/LoginItems/Tavrin Host.app";
    app = home->path() / "Apps/Tavrin.app";
    services->hostBundleFn = [hostBundle] { return hostBundle; };
    services->appRunningFn = [this] { return appRunning; };
    services->osInstalledFn = [this] { return installed; };
    services->openApplicationFn = [this](const fs::path& p) { opened.push_back(p); };
    // The path is only compared, never opened or removed, since the fake eraser just records it.
    services->currentPlanFn = [] {
      TavrinResetPlan::Plan p;
      p.toDelete = {"/x/y"};
      return p;
    };
    // Records its arguments before returning eraserStarts, so a launch that fails still leaves
    // them behind. The expectations run on every launch in every test, which makes the order stop,
    // set quitting, launch a rule for both kinds of reset.
    services->launchEraserFn = [this](const TavrinResetPlan::Plan& p, const std::vector<int32_t>& pids) {
      eraserPaths = p.toDelete;
      eraserPids = pids;
      // Launched only once the guest has stopped and the host is about to quit.
      EXPECT_FALSE(host->active);
      EXPECT_TRUE(host->quitting_);
      return eraserStarts;
    };
    services->trashAppFn = [this](const fs::path& p, const Trash::DeletionDate& date) {
      trashed.push_back(p);
      trashedAt.push_back({date.at, static_cast<double>(date.utcOffset)});
      return true;
    };
    // The flow should hand this pid to the eraser as the one to wait for; tests look for 4242 in
    // eraserPids.
    services->pidFn = [] { return 4242; };
  }
  nlohmann::json response() { return TavrinUpdate::json(TavrinReset::responseFile()); }
  // Walks both dialogs to "Erase and reset".
  void confirmErase(bool trash) {
    // ASSERT_TRUE returns from this helper alone, so after a failure here the calling test still
    // carries on.
    ASSERT_TRUE(ui->open());
    ui->tick(trash);
    ui->click("Continue…");
    // Typing has to come before the click: the erase button stays disabled until the field holds
    // exactly RESET.
    ui->type("RESET");
    ui->click("Erase and reset");
  }
  std::pair<std::string, std::string> told() {
    return {ui->top()->messageText(), ui->top()->informativeText()};
  }

  std::shared_ptr<FakeScreen> ui = std::make_shared<FakeScreen>();
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::shared_ptr<ResetFlow> flow;
  fs::path app;
  bool appRunning = false, installed = true, eraserStarts = true;
  std::vector<fs::path> opened, trashed, eraserPaths;
  std::vector<int32_t> eraserPids;
  std::vector<std::pair<double, double>> trashedAt;  // the date and zone offset each was given
};

TEST_F(ResetFlowTest, AppResetStopsTheGuestThenQuits) {
  // A quarter of a second has an exact binary form, so the time can go through JSON and still be
  // compared with plain equality.
  loop->setNow(1772399265.25);  // the answer is dated on the host's clock
  flow->resetForApp();
  EXPECT_EQ(response()["state"], "stopping");
  EXPECT_EQ(response()["at"], 1772399265.25);
  EXPECT_FALSE(response().contains("error"));
  EXPECT_TRUE(host->resetting_);
  EXPECT_EQ(host->stops, 1);
  EXPECT_EQ(host->budget, 90);
  EXPECT_EQ(host->terminations, 0);

  // A second request while the first runs writes nothing.
  fs::remove(TavrinReset::responseFile());
  // The response file was deleted just above, so its absence after this call proves that nothing
  // was written, not merely that the same text was written again.
  flow->resetForApp();
  EXPECT_FALSE(fs::exists(TavrinReset::responseFile()));
  EXPECT_EQ(host->stops, 1);

  // No app erases after the host here: the host leaves the eraser behind, waiting for itself.
  EXPECT_TRUE(eraserPids.empty());
  // The completion does the rest in one go: quitting is set, the eraser is launched with the
  // host's own pid, and terminate is called once.
  host->finishStop();
  EXPECT_TRUE(host->quitting_);
  EXPECT_EQ(eraserPaths, (std::vector<fs::path>{"/x/y"}));
  EXPECT_EQ(eraserPids, (std::vector<int32_t>{4242}));
  EXPECT_EQ(host->terminations, 1);
}

TEST_F(ResetFlowTest, AppResetRefusals) {
  // A busy update is refused before anything is stopped, so the stop count stays at zero.
  host->busy = true;
  flow->resetForApp();
  EXPECT_EQ(response()["state"], "refused");
  EXPECT_EQ(response()["error"], kUpdating);
  EXPECT_FALSE(host->resetting_);
  EXPECT_EQ(host->stops, 0);

  host->busy = false;
  flow->resetForApp();
  // The stop was under way when it timed out. The flow replaces the "stopping" answer with a
  // refusal and clears resetting, without which the third request below would be ignored.
  host->timeout();
  EXPECT_EQ(response()["state"], "refused");
  EXPECT_EQ(response()["error"], kShuttingDown);
  EXPECT_FALSE(host->resetting_);
  EXPECT_FALSE(host->quitting_);
  EXPECT_EQ(host->terminations, 0);

  // Here the guest does stop and only the launch fails. Quitting was already set when the launch
  // was tried, so the flow has to take it back, or the host would be left marked as quitting
  // without a terminate.
  eraserStarts = false;
  flow->resetForApp();
  host->finishStop();
  EXPECT_EQ(response()["state"], "refused");
  EXPECT_EQ(response()["error"], "The eraser couldn't start. Nothing was erased.");
  EXPECT_FALSE(host->resetting_);
  EXPECT_FALSE(host->quitting_);
  EXPECT_EQ(host->terminations, 0);
}

TEST_F(ResetFlowTest, AResetThatWouldEraseNothingFailsAndLeavesTheGuestRunning) {
  fs::path support = TavrinShared::supportDir();
  fs::create_directories(support);
  // A plan with nothing to delete and the support folder kept. The folder is created on disk first
  // because its existence matters too, as the end of this test shows.
  services->currentPlanFn = [support] {
    TavrinResetPlan::Plan p;
    p.keep = {{support, TavrinResetPlan::keepDocuments}};
    return p;
  };
  const std::string why =
      support.string() + " is in Documents, so a reset leaves it alone. Nothing was erased.";

  flow->resetTavrinOS();
  confirmErase(false);
  EXPECT_EQ(told(), (std::pair<std::string, std::string>{"TavrinOS wasn't reset", why}));
  // The app gets the same reason in its response file that the menu shows in an alert, and neither
  // route reaches stopMachine.
  flow->resetForApp();
  EXPECT_EQ(response()["state"], "refused");
  EXPECT_EQ(response()["error"], why);
  EXPECT_EQ(host->stops, 0);
  EXPECT_FALSE(host->resetting_);
  EXPECT_FALSE(host->quitting_);
  EXPECT_TRUE(eraserPids.empty());
  EXPECT_EQ(host->terminations, 0);

  // With no support folder there is nothing of it to keep: the reset goes on.
  fs::remove_all(support);
  // The plan still lists the folder under keep; what changed is that it is gone from disk. That is
  // enough to let the reset start.
  flow->resetForApp();
  EXPECT_EQ(response()["state"], "stopping");
  EXPECT_EQ(host->stops, 1);
}

TEST_F(ResetFlowTest, AppResetWithTheGuestStoppedQuitsAtOnce) {
  // With no guest to stop there is no completion to wait for, so the eraser launch and terminate
  // happen inside resetForApp itself.
  host->active = false;
  flow->resetForApp();
  EXPECT_EQ(response()["state"], "stopping");
  EXPECT_EQ(host->stops, 0);
  EXPECT_TRUE(host->quitting_);
  EXPECT_EQ(host->terminations, 1);
}

TEST_F(ResetFlowTest, MenuResetRefusedWhileTheAppRunsOrAnUpdateRuns) {
  appRunning = true;
  flow->resetTavrinOS();
  EXPECT_EQ(told(),
            (std::pair<std::string, std::string>{
                "TavrinOS can't be reset right now",
                "TavrinOS is open. Reset it from the TavrinOS menu in the app, or quit the app first."}));
  // A single button means this is a notice, not a question, and no confirmation is left pending.
  EXPECT_EQ(ui->top()->buttons().size(), 1u);
  EXPECT_FALSE(flow->confirmation());

  // The app quits while the dialogs are open, an update begins: still refused on erase.
  appRunning = false;
  flow->resetTavrinOS();
  // Set after the dialog is already open, so only a second check, made once the person has
  // answered, can catch it.
  host->busy = true;
  confirmErase(false);
  EXPECT_EQ(told(), (std::pair<std::string, std::string>{"TavrinOS can't be reset right now", kUpdating}));
  EXPECT_FALSE(host->resetting_);
  EXPECT_EQ(host->stops, 0);
}

TEST_F(ResetFlowTest, MenuResetStopsErasesTrashesAndQuits) {
  flow->resetTavrinOS();
  size_t dialogs = ui->shown.size();
  flow->resetTavrinOS();  // the dialog is open: nothing
  EXPECT_EQ(ui->shown.size(), dialogs);
  EXPECT_EQ(ui->top()->buttons().size(), 2u);  // no app bundle on disk yet: no back-up offer
  // Closing the dialog is what lets the next resetTavrinOS open a new one; while it was open the
  // call did nothing.
  ui->click("Cancel");

  fs::create_directories(app / "Contents/MacOS");
  flow->resetTavrinOS();
  EXPECT_EQ(ui->top()->buttons().size(), 3u);
  EXPECT_NE(ui->top()->informativeText().find(ResetFlow::backUpNote), std::string::npos);
  confirmErase(true);
  EXPECT_TRUE(host->resetting_);
  EXPECT_EQ(host->stops, 1);
  EXPECT_TRUE(eraserPaths.empty());
  // Clock and zone are set between the confirmation and the end of the stop. The trash date must
  // therefore be taken when the app is moved: reading it at the click would miss both. The offset
  // is -5 * 3600 = -18000 seconds.
  loop->setNow(1772399265);
  loop->setUTCOffset(-5 * 3600);
  host->finishStop();
  EXPECT_EQ(eraserPaths, (std::vector<fs::path>{"/x/y"}));
  EXPECT_EQ(eraserPids, (std::vector<int32_t>{4242}));
  EXPECT_EQ(trashed, (std::vector<fs::path>{app}));
  // Dated when it went, on the host's clock and in its time zone.
  EXPECT_EQ(trashedAt, (std::vector<std::pair<double, double>>{{1772399265, -5 * 3600}}));
  EXPECT_EQ(host->terminations, 1);
}

TEST_F(ResetFlowTest, MenuResetWithTheGuestStoppedErasesAtOnce) {
  host->active = false;
  // The app bundle does exist in this test, so the missing third button is down to the guest not
  // being installed: the back-up offer needs both.
  installed = false;
  fs::create_directories(app);
  // The folder lies in the temporary home, so the warning shortens home/Shared to ~/Shared.
  test::writeFile(TavrinShared::filesFolderFile(),
                  R"({"path": ")" + (home->path() / "Shared").string() + R"(", "explicit": true})");
  flow->resetTavrinOS();
  EXPECT_EQ(ui->top()->buttons().size(), 2u);  // nothing to back up without a guest
  EXPECT_NE(ui->top()->informativeText().find("• your files folder (~/Shared)\n"), std::string::npos);
  confirmErase(false);
  EXPECT_EQ(host->stops, 0);
  EXPECT_EQ(eraserPids, (std::vector<int32_t>{4242}));
  EXPECT_TRUE(trashed.empty());
  EXPECT_EQ(host->terminations, 1);
}

TEST_F(ResetFlowTest, MenuResetFailures) {
  flow->resetTavrinOS();
  confirmErase(false);
  host->timeout();
  // The menu adds a second paragraph to the timeout reason, whereas the app's response file
  // carries the reason alone.
  EXPECT_EQ(told(), (std::pair<std::string, std::string>{"TavrinOS wasn't reset",
                                                         kShuttingDown + "\n\nNothing was erased."}));
  EXPECT_FALSE(host->resetting_);
  EXPECT_TRUE(eraserPaths.empty());

  eraserStarts = false;
  // Works as a fresh reset because the timeout cleared resetting and left the guest active, so
  // there is again a stop to finish.
  flow->resetTavrinOS();
  confirmErase(true);
  host->finishStop();
  EXPECT_EQ(told(), (std::pair<std::string, std::string>{"TavrinOS wasn't reset",
                                                         "The eraser couldn't start. Nothing was erased."}));
  EXPECT_FALSE(host->resetting_);
  EXPECT_FALSE(host->quitting_);
  // The Trash box was ticked this time, yet the app stays where it is, because the move depends on
  // the eraser having started.
  EXPECT_TRUE(trashed.empty());
  EXPECT_EQ(host->terminations, 0);
}

TEST_F(ResetFlowTest, BackUpFirstOpensTheAppAndLeavesTheGuest) {
  fs::create_directories(app);
  flow->resetTavrinOS();
  ui->click("Back Up First…");
  EXPECT_EQ(opened, (std::vector<fs::path>{app}));
  EXPECT_FALSE(host->resetting_);
  EXPECT_EQ(host->stops, 0);
  EXPECT_TRUE(host->active);
}

TEST(ResetFlowBundle, AppBundleIsFourLevelsUp) {
  EXPECT_EQ(ResetFlow::appBundle("/opt/Tavrin.app/Contents/Library/LoginItems/Tavrin Host.app"),
            "/opt/Tavrin.app");
  // In std::filesystem the parent of "a/b/" is "a/b", so a trailing slash uses up one step. Four
  // plain parent steps would then stop at Contents, and the slash has to be dropped first.
  EXPECT_EQ(ResetFlow::appBundle("/opt/Tavrin.app/Contents/Library/LoginItems/Tavrin Host.app/"),
            "/opt/Tavrin.app");
}

}  // namespace
}  // namespace tavrin
