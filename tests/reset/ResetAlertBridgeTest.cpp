// Both reset dialogs as the attached terminal client sees and answers them.
#include <gtest/gtest.h>

#include "reset/ResetAlertBridge.h"
#include "reset/TavrinReset.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

using Choice = TavrinReset::Choice;

// Stands for the attached client and only counts what it is told. Clearing attached plays the case
// where no one is there to answer.
struct Screen : AlertPresenter {
  bool presentsAlerts() const override { return attached; }
  void alertShown(const std::shared_ptr<Alert>&) override { ++shown; }
  void alertChanged(const std::shared_ptr<Alert>&) override { ++changed; }
  void alertClosed(const std::shared_ptr<Alert>&) override { ++closed; }
  bool attached = true;
  int shown = 0, changed = 0, closed = 0;
};

// Two layers are joined here: TavrinReset shows its dialogs through the bridge, the bridge turns
// them into Alerts, and the Alerts report to the screen. Tests answer on the Alert side and look
// at the choices that come out at the reset's end.
class ResetAlertBridgeTest : public test::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    Alert::setPresenter(screen);
    TavrinReset::setPresenter(bridge);
  }
  // Both presenters are global, so they are cleared before the next test, in the reverse order of
  // SetUp.
  void TearDown() override {
    TavrinReset::setPresenter(nullptr);
    Alert::setPresenter({});
    HomeFixture::TearDown();
  }
  std::shared_ptr<Alert> top() const {
    auto shown = Alert::shownAlerts();
    return shown.empty() ? nullptr : shown.back();
  }
  // The callback appends, so choices records the outcome of each dialog in order and would also
  // show one that reported twice.
  void confirm(bool offerBackUp) {
    TavrinReset::confirm(std::nullopt, true, offerBackUp, std::nullopt,
                         [this](Choice c) { choices.push_back(c); });
  }
  // Step 1 answered with "Continue…", the checkbox as given.
  void toStep2(bool trash) {
    confirm(false);
    ASSERT_TRUE(top());
    top()->setCheckboxOn(trash);
    ASSERT_TRUE(top()->respond(Alert::secondButtonReturn));
    // Step 2 must be on top as soon as respond returns; the text field tells it apart from step 1.
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(top());
    ASSERT_TRUE(top()->textField());
  }
  std::shared_ptr<Screen> screen = std::make_shared<Screen>();
  std::shared_ptr<ResetAlertBridge> bridge = std::make_shared<ResetAlertBridge>();
  std::vector<Choice> choices;
};

// Each round answers its dialog, so the second starts with none open. Without the offer the first
// button cancels; with it, the third button asks for the back-up.
TEST_F(ResetAlertBridgeTest, StepOneShowsTextsButtonsAndCheckbox) {
  for (bool backUp : {false, true}) {
    SCOPED_TRACE(backUp);
    confirm(backUp);
    auto a = top();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->style(), Alert::Style::critical);
    EXPECT_EQ(a->messageText(), "Reset TavrinOS on this Mac?");
    // The text is compared with the reset alert behind the bridge, so this checks the passing on
    // and not the wording.
    EXPECT_EQ(a->informativeText(), TavrinReset::current()->informativeText);
    std::vector<std::string> titles;
    for (auto& b : a->buttons()) titles.push_back(b.title);
    std::vector<std::string> expected = {"Cancel", "Continue…"};
    if (backUp) expected.push_back("Back Up First…");
    EXPECT_EQ(titles, expected);
    // Return belongs to Cancel, and the destructive button has no key at all, so a stray key press
    // cannot continue the reset.
    EXPECT_EQ(a->buttons()[0].keyEquivalent, Alert::returnKey);
    EXPECT_FALSE(a->buttons()[0].destructive);
    EXPECT_EQ(a->buttons()[1].keyEquivalent, "");
    EXPECT_TRUE(a->buttons()[1].destructive);
    ASSERT_TRUE(a->checkbox());
    EXPECT_EQ(a->checkbox()->title, "Also move TavrinOS to the Trash");
    EXPECT_FALSE(a->checkbox()->on);
    EXPECT_TRUE(a->respond(backUp ? Alert::thirdButtonReturn : Alert::firstButtonReturn));
  }
  EXPECT_EQ(choices, (std::vector<Choice>{{Choice::cancel, false}, {Choice::backUp, false}}));
  EXPECT_FALSE(TavrinReset::current());
  EXPECT_TRUE(Alert::shownAlerts().empty());
}

TEST_F(ResetAlertBridgeTest, EraseIsEnabledExactlyWhileTheFieldHoldsTheWord) {
  toStep2(true);
  auto a = top();
  EXPECT_EQ(a->messageText(), "Type RESET to erase TavrinOS");
  EXPECT_EQ(a->textField()->placeholder, "RESET");
  ASSERT_EQ(a->buttons().size(), 2u);
  EXPECT_EQ(a->buttons()[1].title, "Erase and reset");
  struct Step {
    std::string typed;
    bool enabled;
  };
  // The word must match whole and in capitals: "RESETx" and "reset" disable the button again.
  // RESET comes twice to show that the button recovers after a wrong text.
  for (const Step& s : {Step{"", false}, Step{"RESET", true}, Step{"RESETx", false}, Step{"reset", false},
                        Step{"RESET", true}}) {
    a->setFieldText(s.typed);
    EXPECT_EQ(a->buttons()[1].enabled, s.enabled) << "\"" << s.typed << "\"";
    // Both copies of the button are checked, the client's and the reset's own, since text typed in
    // one has to reach the other and the result has to come back.
    EXPECT_EQ(TavrinReset::current()->buttons[1]->enabled, s.enabled);
  }
  EXPECT_GT(screen->changed, 0) << "the client sees the button change";
  a->setFieldText("RESET!");
  // A refused answer must leave the dialog open, or the same alert could not be answered two lines
  // further on.
  EXPECT_FALSE(a->respond(Alert::secondButtonReturn)) << "disabled";
  a->setFieldText("RESET");
  EXPECT_TRUE(a->respond(Alert::secondButtonReturn));
  // The true is the checkbox from step 1, carried through step 2 to the final choice.
  EXPECT_EQ(choices, (std::vector<Choice>{{Choice::erase, true}}));
}

// The word is typed first so that the erase button is enabled: even then none of the three keys
// may reach it. Each key ends its dialog, so every round walks from step 1 again and adds one
// cancel.
TEST_F(ResetAlertBridgeTest, ReturnEscapeAndEnterPressCancelEvenWithTheWordTyped) {
  for (int key : {keyReturn, keyEscape, keyEnter}) {
    SCOPED_TRACE(key);
    toStep2(false);
    top()->setFieldText("RESET");
    EXPECT_TRUE(bridge->keyDown(TavrinReset::current(), key));
  }
  EXPECT_EQ(choices, std::vector<Choice>(3, Choice{Choice::cancel, false}));
  EXPECT_TRUE(Alert::shownAlerts().empty());
}

TEST_F(ResetAlertBridgeTest, WithNoOneAttachedTheDialogIsCancelled) {
  screen->attached = false;
  confirm(true);
  // The cancel may come through the loop rather than from within confirm, so the loop is drained
  // before the choice is checked.
  loop->drain();
  EXPECT_EQ(choices, (std::vector<Choice>{{Choice::cancel, false}}));
  EXPECT_FALSE(TavrinReset::current());
}

// A plain message goes the same way through the bridge, but has one button and no choice to
// report.
TEST_F(ResetAlertBridgeTest, TellShowsOneOKButton) {
  TavrinReset::tell("TavrinOS wasn't reset", "The eraser couldn't start. Nothing was erased.");
  auto a = top();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->messageText(), "TavrinOS wasn't reset");
  EXPECT_EQ(a->informativeText(), "The eraser couldn't start. Nothing was erased.");
  ASSERT_EQ(a->buttons().size(), 1u);
  EXPECT_EQ(a->buttons()[0].title, "OK");
  EXPECT_TRUE(a->respond(Alert::firstButtonReturn));
  EXPECT_EQ(screen->closed, 1);
}

}  // namespace
}  // namespace tavrin
