// The delegate's menu, commands and quitting against a fake machine and updater.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "app/FakeHostMachine.h"
#include "app/HostDelegate.h"
#include "app/HostMenu.h"
#include "basics/Log.h"
#include "basics/TavrinShared.h"
#include "guestupdate/ReleaseBundle.h"
#include "guestupdate/TavrinUpdate.h"
#include "platform/desktop/CommandSocket.h"
#include "platform/desktop/RunningApps.h"
#include "platform/desktop/Workspace.h"
#include "reset/ResetFlow.h"
#include "reset/TavrinReset.h"
#include "support/FakeScreen.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

using S = HostMachine::State;

// Builds a real delegate around fakes. A test sets the fakes' state, sends a command word,
// performs a menu item or asks for termination, then reads the fakes' counters and `terminated`.
// The machine, updater, activity flags and reset services are shared with the delegate, so a
// change made here is what it sees next.
class HostDelegateTest : public test::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    HostDelegate::Parts parts;
    parts.machine = machine;
    parts.osUpdates = updates;
    parts.activity = activity;
    parts.resetServices = resetServices;
    // Counts instead of ending the process, so a test can tell one request to end from two and the
    // test program lives on.
    parts.terminate = [this] { ++terminated; };
    delegate = HostDelegate::make(ctx, std::move(parts));
    delegate->buildStatusItem();
  }
  void TearDown() override {
    // The item is looked up through the delegate, so it must be removed before the delegate is
    // released. Both steps come before the base fixture's TearDown, the reverse of SetUp.
    ctx->statusBar->removeStatusItem(delegate->statusItem());
    delegate.reset();
    HomeFixture::TearDown();
  }
  // The computer's real services, but for the eraser, which a test may replace.
  struct ResetServices : ResetFlow::Services {
    // While this is empty the call falls through to the base class, so a test that lets a reset
    // run to its end has to set it first. Its result is passed on unchanged as launchEraser's own.
    std::function<bool(const TavrinResetPlan::Plan&, const std::vector<int32_t>&)> eraser;
    bool launchEraser(const TavrinResetPlan::Plan& plan, const std::vector<int32_t>& pids) override {
      return eraser ? eraser(plan, pids) : ResetFlow::Services::launchEraser(plan, pids);
    }
  };

  std::shared_ptr<HostDelegate> delegate;
  std::shared_ptr<test::FakeHostMachine> machine = std::make_shared<test::FakeHostMachine>();
  std::shared_ptr<test::FakeOSUpdates> updates = std::make_shared<test::FakeOSUpdates>();
  // The host's busy flags, set here where another part of the host would be busy.
  std::shared_ptr<HostActivity> activity = std::make_shared<HostActivity>();
  std::shared_ptr<ResetServices> resetServices = std::make_shared<ResetServices>();
  UpdateFiles::ReportedFolders reported;
  int terminated = 0;
};

TEST_F(HostDelegateTest, MenuItemsInOrderWithActionsAndKeys) {
  struct Row {
    std::string title, action, key;
    bool separator;
  };
  // The first title is left blank because the status line's text follows the machine's state; the
  // loop skips it and the checks after the loop cover it.
  const Row rows[] = {{"", "", "", false},
                      {"", "", "", true},
                      {"Open Tavrin", "openTavrin", "o", false},
                      {"", "", "", true},
                      {"Restart TavrinOS", "restartOS", "", false},
                      {"Stop TavrinOS", "stopOS", "", false},
                      {"Start TavrinOS", "startOS", "", false},
                      {"Update TavrinOS Now…", "updateOSNow", "", false},
                      {"Show Logs", "showLogs", "", false},
                      {"", "", "", true},
                      {"Quit Tavrin (stops TavrinOS)", "quitAll", "q", false},
                      {"", "", "", true},
                      {"Reset TavrinOS…", "resetTavrinOS", "", false}};
  auto& items = delegate->statusItem()->menu()->items();
  // Must stop the test on a mismatch, because the loop indexes `rows` by the menu's length and
  // would read past its end if the menu had a 14th item.
  ASSERT_EQ(items.size(), std::size(rows));
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i]->isSeparator(), rows[i].separator) << i;
    EXPECT_EQ(items[i]->action(), rows[i].action) << i;
    EXPECT_EQ(items[i]->keyEquivalent(), rows[i].key) << i;
    if (i > 0) {
      EXPECT_EQ(items[i]->title(), rows[i].title) << i;
    }
  }
  machine->current = S::running;
  delegate->machineChanged();
  EXPECT_EQ(items[0]->title(), "Tavrin is running") << "the status line heads the menu";
  EXPECT_EQ(delegate->statusLine(), "Tavrin is running");
  EXPECT_FALSE(items[0]->isEnabled()) << "the status line cannot be chosen";
}

TEST_F(HostDelegateTest, RefreshSetsTitleTooltipAndDisabledLookInEveryState) {
  for (S s : {S::notInstalled, S::stopped, S::starting, S::running, S::stopping, S::error}) {
    machine->current = s;
    machine->boot = 12.34;
    delegate->machineChanged();
    // Built with the same state and boot value the fake reports, so the loop checks that the
    // delegate passes them on, not how the text is worded. The literal after the loop pins one
    // wording, and it fits only because `error` is the last state in the list.
    std::string expected = HostMenu::statusText(s, 12.34, std::nullopt, std::nullopt);
    EXPECT_EQ(delegate->statusLine(), expected);
    EXPECT_EQ(delegate->statusItem()->button()->toolTip(), expected);
    EXPECT_EQ(delegate->statusItem()->button()->appearsDisabled(), s != S::running) << expected;
  }
  EXPECT_EQ(delegate->statusLine(), "TavrinOS hit a problem — see logs");
}

// Two kinds of guard meet here: the menu items for start, stop and restart can still be performed,
// yet their actions reach nothing, and the command words are dropped as well. The sum of the three
// counters is 0 only if none got through.
TEST_F(HostDelegateTest, DuringAnOSUpdateItsTextShowsAndStartStopRestartDoNothing) {
  machine->run();
  updates->isBusy = true;
  updates->text = "Updating TavrinOS (step 2 of 4)…";
  delegate->machineChanged();
  EXPECT_EQ(delegate->statusLine(), "Updating TavrinOS (step 2 of 4)…");
  EXPECT_FALSE(delegate->statusItem()->button()->appearsDisabled());
  for (auto action : {"startOS", "stopOS", "restartOS"})
    EXPECT_TRUE(delegate->statusItem()->menu()->itemWithAction(action)->perform());
  for (auto word : {"start", "stop", "restart", "quit", "os-update-now"}) delegate->command(word);
  EXPECT_EQ(machine->starts + machine->stops + machine->restarts, 0);
  EXPECT_EQ(updates->updateNow, 0);
  EXPECT_EQ(terminated, 0);
  // The menu's own update item applies its own rules.
  delegate->statusItem()->menu()->itemWithAction("updateOSNow")->perform();
  // The word "os-update-now" left this count at 0 above, so the 1 comes from the menu item, which
  // hands the request to the updater even while it is busy.
  EXPECT_EQ(updates->updateNow, 1);
}

TEST_F(HostDelegateTest, CommandsReachTheMachineOnlyWithTheirExactWords) {
  machine->run();
  delegate->command("START");
  delegate->command("Stop");
  EXPECT_EQ(machine->starts + machine->stops, 0);
  delegate->command("stop");
  EXPECT_EQ(machine->stops, 1);
  EXPECT_EQ(machine->lastBudget, 90);
  delegate->command("restart");
  EXPECT_EQ(machine->restarts, 1);
  // The flag blocks the word and nothing is kept for later: after it is cleared, one more "start"
  // brings the count to 1, not 2.
  activity->setResetting(true);
  delegate->command("start");
  EXPECT_EQ(machine->starts, 0);
  activity->setResetting(false);
  delegate->command("start");
  EXPECT_EQ(machine->starts, 1);

  // The guest-update and reset words reach their parts even during an OS update, where
  // each answers busy through its response file.
  std::filesystem::create_directories(TavrinUpdate::dir());
  // A nonce alone is enough here, because during an OS update the busy answer comes before the
  // other fields are looked at.
  EXPECT_TRUE(TavrinUpdate::write({{"nonce", "6F9619FF-8B86-D011-B42D-00C04FC964FF"}},
                                  TavrinUpdate::request(), reported)
                  .ok());
  // Attaches the handler for "prepare-update"; until then the word reaches nothing.
  delegate->guestUpdates().start();
  updates->isBusy = true;
  delegate->command("prepare-update");
  delegate->command("reset");
  EXPECT_EQ(TavrinUpdate::json(TavrinUpdate::response())["state"], "busy");
  EXPECT_EQ(TavrinUpdate::json(TavrinReset::responseFile())["state"], "refused");
}

// The fake starts out not running, so there is nothing to wait for and the end comes within the
// command call itself, with no turn of the loop.
TEST_F(HostDelegateTest, QuitWithTheGuestStoppedEndsAtOnce) {
  delegate->command("quit");
  EXPECT_EQ(terminated, 1);
  EXPECT_EQ(machine->stops, 0);
}

TEST_F(HostDelegateTest, QuitWithTheGuestRunningStopsItThenEndsWithoutASecondRequest) {
  machine->run();
  delegate->statusItem()->menu()->itemWithAction("quitAll")->perform();
  EXPECT_TRUE(delegate->activity().quitting());
  EXPECT_EQ(machine->stops, 1);
  EXPECT_EQ(machine->lastBudget, 90);
  EXPECT_EQ(terminated, 0);
  // A second quit while it stops is cancelled and starts no second stop.
  delegate->requestTermination();
  EXPECT_EQ(machine->stops, 1);
  EXPECT_EQ(terminated, 0);
  // The quit's own stop carries a completion, so finishing it ends the program in the same call.
  // The next test has to go through machineChanged() instead.
  machine->finishStop();
  EXPECT_EQ(terminated, 1);
}

TEST_F(HostDelegateTest, QuitWhileAStopBegunElsewhereRunsEndsWhenTheGuestHasStopped) {
  machine->run();
  // This stop belongs to the command, so the quit that follows has no completion of its own to
  // wait for. It marks itself as pending and relies on the next change of the machine's state.
  delegate->command("stop");
  delegate->command("quit");
  EXPECT_TRUE(delegate->activity().quitting());
  EXPECT_EQ(terminated, 0);
  machine->finishStop();  // completes the "stop" command's run, which has no completion
  delegate->machineChanged();
  loop->drain();
  EXPECT_EQ(terminated, 1);
  delegate->machineChanged();
  loop->drain();
  EXPECT_EQ(terminated, 1) << "ends once";
}

TEST_F(HostDelegateTest, QuitDuringAGuestUpdateDoesNothing) {
  machine->run();
  // One flag is up at a time, patching first and preparing second, so each is shown to hold the
  // quit by itself. `quitting` staying false means the request is dropped, not put off until the
  // update is over.
  for (bool patch : {true, false}) {
    activity->setPatchingGuest(patch);
    activity->setPreparingUpdate(!patch);
    delegate->requestTermination();
    EXPECT_FALSE(delegate->activity().quitting());
    EXPECT_EQ(machine->stops, 0);
    EXPECT_EQ(terminated, 0);
  }
}

TEST_F(HostDelegateTest, QuitDuringAnOSUpdateStopsTheGuestAndEnds) {
  machine->run();
  updates->isBusy = true;
  delegate->requestTermination();  // the system's request: an OS update does not hold it
  EXPECT_EQ(machine->stops, 1);
  machine->finishStop();
  EXPECT_EQ(terminated, 1);
}

TEST_F(HostDelegateTest, IconFollowsTheMainAppAndIsRecorded) {
  auto iconFile = TavrinShared::supportDir() / "host-icon.json";
  auto read = [&] { return nlohmann::json::parse(test::readFile(iconFile)); };
  delegate->syncIconVisibility();
  EXPECT_FALSE(std::filesystem::exists(iconFile)) << "no support folder: nothing written, nothing thrown";
  std::filesystem::create_directories(TavrinShared::supportDir());
  delegate->syncIconVisibility();
  auto j = read();
  EXPECT_EQ(j["iconVisible"], true);
  EXPECT_TRUE(delegate->statusItem()->isVisible());
  EXPECT_EQ(j["brandAsset"], "tavrin-mark-white.png");
  // The test program has no bundle, so no image: the neutral values.
  EXPECT_EQ(j["menuTemplate"], false);
  EXPECT_EQ(j["menuSize"], "{0, 0}");
  EXPECT_DOUBLE_EQ(j["updatedAt"].get<double>(), loop->now());
  EXPECT_EQ(j.size(), 5u);
  // One line without a line feed, private to the user.
  EXPECT_EQ(test::readFile(iconFile), j.dump());
  EXPECT_EQ(std::filesystem::status(iconFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Makes this program count as the running app, which hides the host's icon. It is taken back
  // below, both to bring the icon back and so that the app does not stay registered after the
  // test.
  ASSERT_TRUE(RunningApps::registerSelf(TavrinShared::appBundleID).ok());
  delegate->syncIconVisibility();
  EXPECT_EQ(read()["iconVisible"], false);
  EXPECT_FALSE(delegate->statusItem()->isVisible());
  EXPECT_FALSE(delegate->iconVisible());
  RunningApps::unregisterSelf(TavrinShared::appBundleID);
  delegate->syncIconVisibility();
  EXPECT_EQ(read()["iconVisible"], true);
}

TEST_F(HostDelegateTest, WhatCannotBeOpenedHereIsToldToWhoeverChoseTheItem) {
  // No desktop: neither a file browser nor a web browser can be started.
  std::vector<std::string> opened;
  // Fails in both ways a caller may listen to: the returned status, and the callback on a later
  // turn of the loop. The list checked at the end shows that neither leads to a second attempt.
  ctx->open = [&](const std::string& target, std::function<void()> failed) {
    opened.push_back(target);
    if (failed) loop->post(failed);
    return Status::error("exec xdg-open: No such file or directory", ENOENT);
  };
  // This program as the host inside the app, so "Open Tavrin" finds the app.
  const std::filesystem::path app = home->path() / "Applications/Tavrin.app";
  const std::filesystem::path host = app / "Contents/Library/LoginItems/Tavrin Host.app";
  // The bundles hold an Info.plist but no program under Contents/MacOS, so "Open Tavrin" cannot
  // start the app and turns to the web address. The next test adds the program and sees no
  // browser.
  test::writeFile(app / "Contents/Info.plist", test::plist(TavrinShared::appBundleID, "1"));
  test::writeFile(host / "Contents/Info.plist", test::plist(TavrinShared::hostBundleID, "1"));
  ctx->bundle = host;
  std::filesystem::create_directories(TavrinShared::logsDir());
  // Numbers below 10 get a leading zero so that a search for "entry 01" matches the first entry
  // alone; "entry 1" would also be found in "entry 10" to "entry 19".
  for (int i = 1; i <= 30; ++i) log("entry " + std::string(i < 10 ? "0" : "") + std::to_string(i));
  auto socket = CommandSocket::start(socketServices(), CommandSocket::defaultPath().value(), nullptr).value();
  auto chooser = CommandChannel::Client::connect(socket->path()).value();
  auto watcher = CommandChannel::Client::connect(socket->path()).value();
  watcher.sendLine("watch");
  // Turns the loop until the chooser's connection delivers a line starting with "notice ", then
  // parses what follows those 7 characters. Other lines are read and dropped. If the limit passes
  // first it returns null, and the check of the message fails. Malformed JSON does not throw in
  // the parse but ends the wait with a discarded value, which the checks do not accept either.
  auto notice = [&]() -> nlohmann::json {
    nlohmann::json found;
    loop->runUntil(
        [&] {
          while (auto line = chooser.readLine(0.01))
            if (line->rfind("notice ", 0) == 0)
              found = nlohmann::json::parse(line->substr(7), nullptr, false);
          return !found.is_null();
        },
        10);
    return found;
  };

  chooser.sendLine("run showLogs");
  const std::string logs = TavrinShared::logsDir().string();
  auto j = notice();
  EXPECT_EQ(j["message"], "Tavrin couldn't open the logs folder here.");
  std::string text = j.value("text", "");
  EXPECT_EQ(text.rfind("The logs are in " + logs + ".\n\nThe last lines of host.log:\n", 0), 0u) << text;
  EXPECT_NE(text.find("entry 30\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("entry 01"), std::string::npos) << "only the last lines";
  // The failure is logged before the last lines of the log are collected, so the notice carries
  // its own cause.
  EXPECT_NE(text.find("could not open " + logs + " in the file browser"), std::string::npos) << text;

  chooser.sendLine("run openTavrin");
  j = notice();
  EXPECT_EQ(j["message"], "Tavrin couldn't start a web browser here.");
  EXPECT_EQ(j["text"], "Open http://127.0.0.1:48023/ in a web browser to use TavrinOS.");
  EXPECT_EQ(opened, (std::vector<std::string>{logs, "http://127.0.0.1:48023/"}));

  // Only the person who chose the item is told.
  loop->drain();
  while (auto line = watcher.readLine(0.05)) EXPECT_NE(line->rfind("notice", 0), 0u) << *line;
  socket->stop();
}

TEST_F(HostDelegateTest, OpenTavrinOpensTheAppOnlyEachTime) {
  std::vector<std::string> opened;
  ctx->open = [&](const std::string& target, std::function<void()>) {
    opened.push_back(target);
    return Status::OK();
  };
  // The app inside which this program is the host: a program that notes each start.
  const std::filesystem::path app = home->path() / "Applications/Tavrin.app";
  const std::filesystem::path host = app / "Contents/Library/LoginItems/Tavrin Host.app";
  test::writeFile(app / "Contents/Info.plist", test::plist(TavrinShared::appBundleID, "1"));
  test::writeFile(host / "Contents/Info.plist", test::plist(TavrinShared::hostBundleID, "1"));
  const std::filesystem::path starts = home->path() / "starts";
  // Each start appends one line, so the file's exact content counts the starts: one line after the
  // first choice, two after the second.
  test::writeFile(app / "Contents/MacOS/Tavrin", "#!/bin/sh\necho started >> '" + starts.string() + "'\n");
  // The script needs its execute permission before the item is chosen, or it could not be started
  // as a program.
  std::filesystem::permissions(app / "Contents/MacOS/Tavrin", std::filesystem::perms::owner_all);
  ctx->bundle = host;
  auto socket = CommandSocket::start(socketServices(), CommandSocket::defaultPath().value(), nullptr).value();
  auto chooser = CommandChannel::Client::connect(socket->path()).value();
  // A second time too: the app that runs already brings its window forward by itself.
  chooser.sendLine("run openTavrin");
  EXPECT_TRUE(loop->runUntil([&] { return test::readFile(starts) == "started\n"; }, 10));
  chooser.sendLine("run openTavrin");
  EXPECT_TRUE(loop->runUntil([&] { return test::readFile(starts) == "started\nstarted\n"; }, 10));
  loop->drain();
  EXPECT_TRUE(opened.empty()) << "no browser beside the app";
  socket->stop();
}

// The app's "reset" word and the menu's reset, through the delegate's command and menu.
class HostDelegateResetTest : public HostDelegateTest {
 protected:
  // Adds what a reset needs on top of the base fixture: the support folder, a fake screen that
  // collects alerts in `ui->shown`, and an eraser that records its process IDs and reports
  // success. Without that last one a completed reset would call the real launcher.
  void SetUp() override {
    HostDelegateTest::SetUp();
    std::filesystem::create_directories(TavrinShared::supportDir());
    ctx->alerts->setPresenter(ui);
    resetServices->eraser = [this](const TavrinResetPlan::Plan&, const std::vector<int32_t>& pids) {
      eraserPids = pids;
      return true;
    };
  }
  bool answered() const { return std::filesystem::exists(TavrinReset::responseFile()); }
  nlohmann::json response() const { return TavrinUpdate::json(TavrinReset::responseFile()); }
  std::shared_ptr<test::FakeScreen> ui = std::make_shared<test::FakeScreen>();
  std::vector<int32_t> eraserPids;
};

// The order is the point: the answer is written within the command, the stop begins, and only when
// the guest has stopped are the eraser launched and the host ended. The `resetting` flag covers
// the time between and shuts out the other words.
TEST_F(HostDelegateResetTest, ResetWordWhileTheGuestRunsAnswersStoppingThenStopsAndQuits) {
  machine->run();
  delegate->command("reset");
  EXPECT_EQ(response()["state"], "stopping");
  EXPECT_EQ(response()["pid"], static_cast<int64_t>(::getpid()));
  EXPECT_FALSE(response().contains("error"));
  EXPECT_TRUE(delegate->activity().resetting());
  EXPECT_EQ(machine->stops, 1);
  EXPECT_EQ(machine->lastBudget, 90);
  EXPECT_EQ(terminated, 0) << "not before the guest has stopped";

  // While it stops: a second "reset" writes nothing, and no other word acts.
  std::filesystem::remove(TavrinReset::responseFile());
  // With the first answer deleted, a second one would show up as a new file even if its content
  // were the same.
  for (auto word : {"reset", "stop", "start", "restart", "quit", "os-update-now"}) delegate->command(word);
  EXPECT_FALSE(answered());
  EXPECT_EQ(machine->stops, 1);
  EXPECT_EQ(machine->starts + machine->restarts + updates->updateNow, 0);
  EXPECT_EQ(terminated, 0);

  EXPECT_TRUE(eraserPids.empty());
  machine->finishStop();
  EXPECT_TRUE(delegate->activity().quitting());
  EXPECT_EQ(terminated, 1);
  EXPECT_EQ(eraserPids, (std::vector<int32_t>{::getpid()}));
  EXPECT_FALSE(answered()) << "the app learns of the quit from the host going away";
}

TEST_F(HostDelegateResetTest, ResetWordWithTheGuestStoppedQuitsAtOnce) {
  delegate->command("reset");
  EXPECT_EQ(response()["state"], "stopping");
  EXPECT_EQ(machine->stops, 0);
  EXPECT_TRUE(delegate->activity().quitting());
  EXPECT_EQ(terminated, 1);
}

TEST_F(HostDelegateResetTest, ResetWordIsRefusedWhileAnUpdateRuns) {
  const std::string updating = "TavrinOS is updating. Reset it after the update finishes.";
  struct Case {
    const char* what;
    bool preparing, patching, osUpdate;
  };
  for (const Case& c :
       {Case{"preparing a guest update", true, false, false}, Case{"patching the guest", false, true, false},
        Case{"an OS update", false, false, true}}) {
    SCOPED_TRACE(c.what);
    machine->run();
    activity->setPreparingUpdate(c.preparing);
    activity->setPatchingGuest(c.patching);
    updates->isBusy = c.osUpdate;
    delegate->command("reset");
    EXPECT_EQ(response()["state"], "refused");
    EXPECT_EQ(response()["error"], updating);
    EXPECT_FALSE(delegate->activity().resetting());
    EXPECT_FALSE(delegate->activity().quitting());
    EXPECT_EQ(machine->stops, 0);
    EXPECT_EQ(terminated, 0);
  }
}

// A quit joins a stop that was begun elsewhere and waits for it, but a reset does not: it answers
// at once and clears its flag.
TEST_F(HostDelegateResetTest, ResetWordWhileTheGuestIsAlreadyStoppingIsRefusedAndEndsTheReset) {
  machine->run();
  delegate->command("stop");
  ASSERT_EQ(machine->current, S::stopping);
  delegate->command("reset");
  EXPECT_EQ(response()["state"], "refused");
  EXPECT_EQ(response()["error"], "TavrinOS is already shutting down. Try again in a minute.");
  EXPECT_FALSE(delegate->activity().resetting()) << "the app may ask again";
  EXPECT_FALSE(delegate->activity().quitting());
  EXPECT_EQ(terminated, 0);
}

// The response file changes under the same request: "stopping" when the word is taken, then
// "refused" when the stop runs out of time. The first answer is therefore not final for whoever
// reads the file.
TEST_F(HostDelegateResetTest, ResetWordRefusedWhenTheStopOutlivesItsBudget) {
  machine->run();
  delegate->command("reset");
  machine->timeOut();
  EXPECT_EQ(response()["state"], "refused");
  EXPECT_EQ(response()["error"], "TavrinOS is already shutting down. Try again in a minute.");
  EXPECT_FALSE(delegate->activity().resetting());
  EXPECT_EQ(terminated, 0);
}

TEST_F(HostDelegateResetTest, MenuResetWhileTheAppRunsIsRefusedWithTheIsOpenText) {
  machine->run();
  ASSERT_TRUE(RunningApps::registerSelf(TavrinShared::appBundleID).ok());
  EXPECT_TRUE(delegate->statusItem()->menu()->itemWithAction("resetTavrinOS")->perform());
  // Comes before the ASSERT, which leaves the test when it fails and would skip the clean-up.
  RunningApps::unregisterSelf(TavrinShared::appBundleID);
  ASSERT_EQ(ui->shown.size(), 1u);
  auto alert = ui->shown[0];
  EXPECT_EQ(alert->messageText(), "TavrinOS can't be reset right now");
  EXPECT_EQ(alert->informativeText(),
            "TavrinOS is open. Reset it from the TavrinOS menu in the app, or quit the app first.");
  loop->drain();
  EXPECT_EQ(ui->shown.size(), 1u) << "no confirmation";
  EXPECT_FALSE(delegate->activity().resetting());
  EXPECT_EQ(machine->stops, 0);
  EXPECT_EQ(terminated, 0);
}

}  // namespace
}  // namespace tavrin
