// "Update TavrinOS Now…": the dialogs and the run a confirmation starts.
#include "osupdates/OSUpdatesFixture.h"
#include "platform/desktop/Alert.h"
#include "support/FakeScreen.h"

namespace tavrin::test {
namespace {

// Drives the menu's update action against a scripted guest and reads the alerts it raises through
// a fake screen. Each test sets what the guest answers or which state it is in, calls
// updateNowFromMenu, and takes the newest open alert from shown(). Its response then either ends
// the matter or starts a run. Whether a run began is judged by the journal file and the busy flag,
// so the tests check both the wording and the side effects.
class OSUpdatesUpdateNow : public OSUpdatesFixture {
 protected:
  void SetUp() override {
    OSUpdatesFixture::SetUp();
    ctx->alerts->setPresenter(screen);
  }
  void TearDown() override {
    // A test that stops at a failed assertion can leave an alert open; each one gets its cancel
    // response before the base fixture is torn down.
    for (auto& a : ctx->alerts->shown()) a->respond(a->cancelResponse());
    OSUpdatesFixture::TearDown();
  }
  std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
  // The alert still open, newest.
  std::shared_ptr<Alert> shown() {
    auto alerts = ctx->alerts->shown();
    return alerts.empty() ? nullptr : alerts.back();
  }
};

TEST_F(OSUpdatesUpdateNow, TheDialogShowsWhatTheGuestAnswered) {
  struct Case {
    std::optional<std::string> status;
    const char* message;
    const char* informative;
  };
  // An error outweighs update_available, and installing does too: the third case has 2.1.0 on
  // offer yet reads as up to date. Without an installed version the text says "unknown".
  const Case cases[] = {
      {std::nullopt, "Couldn't check for a TavrinOS update",
       "The App Manager in TavrinOS didn't answer. Try again in a minute."},
      {R"({"error":"x","update_available":true,"latest":"2.1.0"})", "Couldn't check for a TavrinOS update",
       "The App Manager in TavrinOS didn't answer. Try again in a minute."},
      {R"({"installed":"2.0.0","update_available":true,"installing":true,"latest":"2.1.0"})",
       "TavrinOS is up to date", "This Tavrin runs 2.0.0."},
      {R"({"update_available":false})", "TavrinOS is up to date", "This Tavrin runs unknown."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.value_or("(none)"));
    guest->answer("update-status", c.status);
    updates->updateNowFromMenu();
    loop->advance(121);
    auto alert = shown();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->messageText(), c.message);
    EXPECT_EQ(alert->informativeText(), c.informative);
    EXPECT_EQ(alert->buttons().size(), 1u);
    // Closed before the next case, or shown() could hand back this alert again.
    alert->respond(Alert::firstButtonReturn);
    loop->drain();
  }
  EXPECT_FALSE(fs::exists(OSUpdates::journalURL()));
}

TEST_F(OSUpdatesUpdateNow, ABlockedUpdateSaysWhyAndSendsNothing) {
  guest->setState(GuestState::stopped);
  updates->updateNowFromMenu();
  // Read without running the loop: the refusal has to be up when updateNowFromMenu returns.
  auto alert = shown();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->messageText(), "TavrinOS can't update right now");
  EXPECT_EQ(alert->informativeText(), "TavrinOS is not running.");
  EXPECT_TRUE(guest->sent.empty());
  alert->respond(Alert::firstButtonReturn);
  // Running again, so busy is the one reason left to refuse.
  guest->setState(GuestState::running);
  updates->busy = true;
  updates->updateNowFromMenu();
  EXPECT_EQ(shown()->informativeText(), "An update is running.");
  shown()->respond(Alert::firstButtonReturn);
  loop->drain();
}

TEST_F(OSUpdatesUpdateNow, UpdateStartsAManualRunAndCancelChangesNothing) {
  offer("2.0.0", "2.1.0");
  // No answer to the install command, so the confirmed run is still unfinished when checked below.
  guest->answer("update-now", std::nullopt);
  updates->updateNowFromMenu();
  loop->drain();
  auto alert = shown();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->messageText(), "Update TavrinOS to 2.1.0?");
  EXPECT_EQ(alert->informativeText(),
            "Tavrin saves a copy of TavrinOS first and puts it back if the update fails. TavrinOS restarts "
            "once and "
            "is away for 10–20 minutes. You can also update any time in Settings.");
  ASSERT_EQ(alert->buttons().size(), 2u);
  EXPECT_EQ(alert->buttons()[0].title, "Update");
  EXPECT_EQ(alert->buttons()[1].title, "Cancel");
  alert->respond(Alert::secondButtonReturn);
  loop->drain();
  EXPECT_FALSE(fs::exists(OSUpdates::journalURL()));
  EXPECT_FALSE(updates->busy);

  // Cancelling must not use up the offer: asking again brings the dialog back, and "Update" now
  // writes the journal with the offered 2.1.0 as target.
  updates->updateNowFromMenu();
  loop->drain();
  shown()->respond(Alert::firstButtonReturn);
  loop->drain();
  EXPECT_TRUE(updates->busy);
  EXPECT_EQ(journal()["kind"], "manual");
  EXPECT_EQ(journal()["target"], "2.1.0");
}

}  // namespace
}  // namespace tavrin::test
