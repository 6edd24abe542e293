/*
 * Checks the two-step reset confirmation on a fake screen: what each step says, which buttons and
 * keys it takes, and what answer comes out. Step one can end in cancel or back up, or lead to step
 * two, where the word RESET must be typed before erasing is possible. Answers are appended to a
 * vector, so comparing it with a single entry also shows that the callback ran exactly once. The
 * last test stands apart and checks which shared folder is displayed for a given settings file.
 */
#include "basics/TavrinShared.h"
#include "platform/dispatch/VirtualRunLoop.h"
#include "reset/ResetFlow.h"
#include "reset/TavrinResetConfirmation.h"
#include "support/FakeScreen.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

using Choice = TavrinReset::Choice;
using test::FakeScreen;

// The constructor starts the confirmation, so step one is already on screen when a test gets hold
// of this. The answer callback captures this object's address, so a Flow has to stay where it was
// built.
struct Flow {
  std::shared_ptr<VirtualRunLoop> loop = std::make_shared<VirtualRunLoop>();
  std::shared_ptr<Alerts> alerts = std::make_shared<Alerts>(loop);
  std::shared_ptr<FakeScreen> ui = std::make_shared<FakeScreen>();
  std::shared_ptr<TavrinResetConfirmation> c;
  std::vector<Choice> answers;

  Flow(bool localTavrin, bool offerBackUp, std::optional<std::string> note = std::nullopt,
       std::optional<std::string> folder = std::nullopt) {
    // Must come before start: with no presenter there is nobody to ask and the answer is cancel.
    alerts->setPresenter(ui);
    c = std::make_shared<TavrinResetConfirmation>(localTavrin, offerBackUp, note, folder, alerts);
    c->start([this](Choice ch) { answers.push_back(ch); });
  }
  void toStep2(bool trash) {
    ui->tick(trash);
    ui->click("Continue…");
    // Two alerts shown in total, step one and step two. As an ASSERT in a helper, it ends only the
    // helper when it fails.
    ASSERT_EQ(ui->shown.size(), 2u);
  }
};

TEST(TavrinResetConfirmation, StepOneAsksWithTheWarning) {
  Flow r(true, true, "Back Up First opens TavrinOS: choose Back Up This Tavrin… in its TavrinOS menu.",
         "~/Shared");
  auto a = r.ui->top();
  EXPECT_EQ(a->style(), Alert::Style::critical);
  EXPECT_EQ(a->messageText(), "Reset TavrinOS on this Mac?");
  EXPECT_EQ(a->informativeText(),
            TavrinResetPlan::warning(true, "~/Shared") +
                "\n\nBack up first if you may want this Tavrin again. Back Up First opens "
                "TavrinOS: choose Back Up This Tavrin… in its TavrinOS menu.");
  EXPECT_EQ(r.ui->titles(), (std::vector<std::string>{"Cancel", "Continue…", "Back Up First…"}));
  // Return belongs to Cancel and the other buttons have no key, so pressing Return out of habit
  // can't move a reset forward.
  EXPECT_EQ(a->buttons()[0].keyEquivalent, Alert::returnKey);
  EXPECT_FALSE(a->buttons()[0].destructive);
  EXPECT_EQ(a->buttons()[1].keyEquivalent, "");
  EXPECT_TRUE(a->buttons()[1].destructive);
  EXPECT_EQ(a->buttons()[2].keyEquivalent, "");
  ASSERT_TRUE(a->checkbox());
  EXPECT_EQ(a->checkbox()->title, "Also move TavrinOS to the Trash");
  EXPECT_FALSE(a->checkbox()->on);
  EXPECT_EQ(a->checkbox()->size, (Alert::Size{320, 22}));
  EXPECT_FALSE(a->textField());
  EXPECT_EQ(r.c->alert, a);

  r.ui->click("Back Up First…");
  EXPECT_EQ(r.answers, (std::vector<Choice>{{Choice::backUp, false}}));
  // Still one alert: choosing to back up ends the confirmation without step two.
  EXPECT_EQ(r.ui->shown.size(), 1u);
  EXPECT_FALSE(r.c->alert);
  EXPECT_TRUE(r.alerts->shown().empty());
}

TEST(TavrinResetConfirmation, WithoutBackUpOrLocalGuest) {
  // The note belongs to the back-up offer, so passing one without that offer must leave the
  // warning unchanged.
  Flow r(false, false, "a note that is not shown");
  EXPECT_EQ(r.ui->titles(), (std::vector<std::string>{"Cancel", "Continue…"}));
  EXPECT_EQ(r.ui->top()->informativeText(), TavrinResetPlan::warning(false, std::nullopt));
  EXPECT_NE(
      r.ui->top()->informativeText().find("Not touched:\n• (there is no Tavrin on this Mac to erase)\n"),
      std::string::npos);
  // With the Trash box off, step two ends in "then quits"; with it on, the text says TavrinOS
  // moves to the Trash.
  r.toStep2(false);
  EXPECT_EQ(r.ui->top()->informativeText(),
            "This erases all of TavrinOS's data on this Mac. TavrinOS then quits.");
}

TEST(TavrinResetConfirmation, StepTwoNeedsTheTypedWord) {
  Flow r(true, true);
  r.toStep2(true);
  auto a = r.ui->top();
  EXPECT_EQ(a->style(), Alert::Style::critical);
  EXPECT_EQ(a->messageText(), "Type RESET to erase TavrinOS");
  EXPECT_EQ(
      a->informativeText(),
      "This erases the Tavrin on this Mac and all of TavrinOS's data on this Mac. TavrinOS then moves to the "
      "Trash.");
  EXPECT_EQ(r.ui->titles(), (std::vector<std::string>{"Cancel", "Erase and reset"}));
  EXPECT_EQ(a->buttons()[0].keyEquivalent, Alert::returnKey);
  EXPECT_TRUE(a->buttons()[1].destructive);
  ASSERT_TRUE(a->textField());
  EXPECT_EQ(a->textField()->placeholder, "RESET");
  EXPECT_EQ(a->textField()->size, (Alert::Size{260, 24}));
  EXPECT_TRUE(a->textField()->firstResponder);

  // The match is exact: no prefix, no extra letter, no lower case, no leading space. RESET comes
  // twice, so the button is seen going off after RESETX and coming back on at the end.
  const std::vector<std::pair<std::string, bool>> typing = {
      {"", false},      {"R", false},      {"RESET", true}, {"RESETX", false},
      {"reset", false}, {" RESET", false}, {"RESET", true}};
  int changes = r.ui->changes;
  for (auto& [text, enabled] : typing) {
    r.ui->type(text);
    EXPECT_EQ(a->buttons()[1].enabled, enabled) << text;
    if (!enabled) {
      // The alert itself turns the answer down while the button is disabled, so the rule doesn't
      // rest on the screen alone.
      EXPECT_FALSE(a->respond(Alert::secondButtonReturn)) << "disabled with " << text;
    }
  }
  EXPECT_GT(r.ui->changes, changes) << "the person sees the button change";
  r.ui->click("Erase and reset");
  // The true here is the box ticked in step one, carried through step two to the final answer.
  EXPECT_EQ(r.answers, (std::vector<Choice>{{Choice::erase, true}}));
  EXPECT_FALSE(r.c->alert);
}

TEST(TavrinResetConfirmation, KeysOnlyEverCancel) {
  for (int code : {Alert::keyReturn, Alert::keyEscape, Alert::keyEnter}) {
    SCOPED_TRACE(code);
    Flow one(true, true);
    EXPECT_FALSE(one.ui->key(0));  // an ordinary key goes through
    EXPECT_TRUE(one.ui->key(code));
    EXPECT_EQ(one.answers, (std::vector<Choice>{{Choice::cancel, false}}));

    Flow two(true, false);
    two.toStep2(false);
    // The word is typed so that the erase button is enabled; even then each of these keys must
    // cancel.
    two.ui->type("RESET");
    EXPECT_TRUE(two.ui->top()->buttons()[1].enabled);
    EXPECT_TRUE(two.ui->key(code));
    EXPECT_EQ(two.answers, (std::vector<Choice>{{Choice::cancel, false}}));
    EXPECT_FALSE(two.ui->key(code)) << "the closed alert's keys go nowhere";
  }
}

TEST(TavrinResetConfirmation, AnEraseAnswerWithoutTheWordCancels) {
  Flow r(true, false);
  r.toStep2(false);
  // A client that skipped the field's delegate and the disabled state.
  auto a = r.ui->top();
  // The handler is removed before the text is set, so the confirmation can't react to "RESE" by
  // disabling the button, which is then enabled by hand. The alert accepts the click, but the
  // confirmation compares the text again when answered and turns the erase into a cancel.
  a->onFieldChange = nullptr;
  a->setFieldText("RESE");
  a->setButtonEnabled(TavrinResetConfirmation::eraseButton, true);
  EXPECT_TRUE(a->respond(Alert::secondButtonReturn));
  EXPECT_EQ(r.answers, (std::vector<Choice>{{Choice::cancel, false}}));
}

TEST(TavrinResetConfirmation, WithNoOneToAskTheAnswerIsCancel) {
  Flow r(true, true);
  // Step one is already up when the presenter goes away. Cancel closes that first run and its
  // answer is cleared, so what follows comes from the second start alone.
  r.alerts->setPresenter({});
  r.ui->click("Cancel");
  r.answers.clear();
  r.c->start([&](Choice ch) { r.answers.push_back(ch); });
  EXPECT_TRUE(r.answers.empty()) << "answered on the next turn of the loop";
  // The cancel is posted to the loop, so a caller's start returns before its callback runs, even
  // with no one to ask.
  r.loop->drain();
  EXPECT_EQ(r.answers, (std::vector<Choice>{{Choice::cancel, false}}));
}

class TavrinResetActiveFolder : public test::HomeFixture {};

TEST_F(TavrinResetActiveFolder, SharedFolderShownOnlyWhenActive) {
  const std::string home = this->home->path().string();
  // An empty file or path shows nothing. Documents/Tavrin MVP in the home counts as no choice of
  // its own, even written with a trailing "/.", unless explicit is true. In the last case a home
  // of /tmp/h gives /tmp/hx/y, which begins with the same letters but isn't inside the home, so it
  // must not be shortened to a tilde.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::nullopt},
      {R"({"path": ""})", std::nullopt},
      {R"({"path": ")" + home + R"(/Documents/Tavrin MVP/."})", std::nullopt},
      {R"({"path": ")" + home + R"(/Documents/Tavrin MVP", "explicit": true})", "~/Documents/Tavrin MVP"},
      {R"({"path": "/srv/share"})", "/srv/share"},
      {R"({"path": ")" + home + R"(x/y"})", home + "x/y"},
  };
  for (auto& [file, shown] : cases) {
    test::writeFile(TavrinShared::filesFolderFile(), file);
    EXPECT_EQ(TavrinReset::activeSharedFolderDisplay(), shown) << file;
  }
}

}  // namespace
}  // namespace tavrin
