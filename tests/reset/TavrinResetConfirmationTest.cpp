#include "basics/TavrinShared.h"
#include "reset/FakeAlertPresenter.h"
#include "reset/TavrinResetConfirmation.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

using Choice = TavrinReset::Choice;
using test::FakeAlertPresenter;

struct Flow {
  std::shared_ptr<FakeAlertPresenter> ui = std::make_shared<FakeAlertPresenter>();
  std::shared_ptr<TavrinResetConfirmation> c;
  std::vector<Choice> answers;

  Flow(bool localTavrin, bool offerBackUp, std::optional<std::string> note = std::nullopt,
       std::optional<std::string> folder = std::nullopt) {
    c = std::make_shared<TavrinResetConfirmation>(std::nullopt, localTavrin, offerBackUp, note, folder, ui);
    c->start([this](Choice ch) { answers.push_back(ch); });
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> t;
    for (auto& b : ui->top()->buttons) t.push_back(b->title);
    return t;
  }
  void toStep2(bool trash) {
    ui->top()->checkbox->on = trash;
    ui->click("Continue…");
    ASSERT_EQ(ui->shown.size(), 2u);
  }
};

TEST(TavrinResetConfirmation, StepOneAsksWithTheWarning) {
  Flow r(true, true, "Back Up First opens TavrinOS: choose Back Up This Tavrin… in its TavrinOS menu.",
         "~/Shared");
  auto a = r.ui->top();
  EXPECT_EQ(a->style, ResetAlert::Style::critical);
  EXPECT_EQ(a->message, "Reset TavrinOS on this Mac?");
  EXPECT_EQ(a->informativeText,
            TavrinResetPlan::warning(true, "~/Shared") +
                "\n\nBack up first if you may want this Tavrin again. Back Up First opens "
                "TavrinOS: choose Back Up This Tavrin… in its TavrinOS menu.");
  EXPECT_EQ(r.titles(), (std::vector<std::string>{"Cancel", "Continue…", "Back Up First…"}));
  EXPECT_EQ(a->buttons[0]->keyEquivalent, "\r");
  EXPECT_FALSE(a->buttons[0]->destructive);
  EXPECT_EQ(a->buttons[1]->keyEquivalent, "");
  EXPECT_TRUE(a->buttons[1]->destructive);
  EXPECT_EQ(a->buttons[2]->keyEquivalent, "");
  ASSERT_TRUE(a->checkbox);
  EXPECT_EQ(a->checkbox->title, "Also move TavrinOS to the Trash");
  EXPECT_FALSE(a->checkbox->on);
  EXPECT_EQ(a->checkbox->width, 320);
  EXPECT_EQ(a->checkbox->height, 22);
  EXPECT_FALSE(a->field);
  EXPECT_EQ(r.c->alert, a);

  r.ui->click("Back Up First…");
  EXPECT_EQ(r.answers, (std::vector<Choice>{{Choice::backUp, false}}));
  EXPECT_EQ(r.ui->shown.size(), 1u);
  EXPECT_FALSE(r.c->alert);
  EXPECT_TRUE(r.ui->monitors.empty());
}

TEST(TavrinResetConfirmation, WithoutBackUpOrLocalGuest) {
  Flow r(false, false, "a note that is not shown");
  EXPECT_EQ(r.titles(), (std::vector<std::string>{"Cancel", "Continue…"}));
  EXPECT_EQ(r.ui->top()->informativeText, TavrinResetPlan::warning(false, std::nullopt));
  EXPECT_NE(r.ui->top()->informativeText.find("Not touched:\n• (there is no Tavrin on this Mac to erase)\n"),
            std::string::npos);
  r.toStep2(false);
  EXPECT_EQ(r.ui->top()->informativeText,
            "This erases all of TavrinOS's data on this Mac. TavrinOS then quits.");
}

TEST(TavrinResetConfirmation, StepTwoNeedsTheTypedWord) {
  Flow r(true, true);
  r.toStep2(true);
  auto a = r.ui->top();
  EXPECT_EQ(a->style, ResetAlert::Style::critical);
  EXPECT_EQ(a->message, "Type RESET to erase TavrinOS");
  EXPECT_EQ(
      a->informativeText,
      "This erases the Tavrin on this Mac and all of TavrinOS's data on this Mac. TavrinOS then moves to the "
      "Trash.");
  EXPECT_EQ(r.titles(), (std::vector<std::string>{"Cancel", "Erase and reset"}));
  EXPECT_EQ(a->buttons[0]->keyEquivalent, "\r");
  EXPECT_TRUE(a->buttons[1]->destructive);
  ASSERT_TRUE(a->field);
  EXPECT_EQ(a->field->placeholder, "RESET");
  EXPECT_EQ(a->field->width, 260);
  EXPECT_EQ(a->field->height, 24);
  EXPECT_TRUE(a->field->initialFirstResponder);

  const std::vector<std::pair<std::string, bool>> typing = {
      {"", false},      {"R", false},      {"RESET", true}, {"RESETX", false},
      {"reset", false}, {" RESET", false}, {"RESET", true}};
  for (auto& [text, enabled] : typing) {
    r.ui->type(text);
    EXPECT_EQ(a->buttons[1]->enabled, enabled) << text;
  }
  r.ui->click("Erase and reset");
  EXPECT_EQ(r.answers, (std::vector<Choice>{{Choice::erase, true}}));
  EXPECT_FALSE(r.c->field);
  EXPECT_FALSE(r.c->erase);
  EXPECT_TRUE(r.ui->monitors.empty());
}

TEST(TavrinResetConfirmation, KeysOnlyEverCancel) {
  for (int code : {keyReturn, keyEscape, keyEnter}) {
    SCOPED_TRACE(code);
    Flow one(true, true);
    EXPECT_FALSE(one.ui->key(0));  // an ordinary key goes through
    EXPECT_TRUE(one.ui->key(code));
    EXPECT_EQ(one.answers, (std::vector<Choice>{{Choice::cancel, false}}));

    Flow two(true, false);
    two.toStep2(false);
    two.ui->type("RESET");
    EXPECT_TRUE(two.ui->top()->buttons[1]->enabled);
    EXPECT_TRUE(two.ui->key(code));
    EXPECT_EQ(two.answers, (std::vector<Choice>{{Choice::cancel, false}}));
    EXPECT_TRUE(two.ui->monitors.empty());
  }
}

TEST(TavrinResetConfirmation, AnEraseAnswerWithoutTheWordCancels) {
  Flow r(true, false);
  r.toStep2(false);
  r.ui->top()->field->text = "RESE";  // a client that skipped the delegate and the disabled state
  auto done = std::move(r.ui->shown.back().done);
  done(secondButtonReturn);
  EXPECT_EQ(r.answers, (std::vector<Choice>{{Choice::cancel, false}}));
}

class TavrinResetConfirm : public test::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    TavrinReset::setPresenter(ui);
  }
  void TearDown() override {
    TavrinReset::setPresenter(nullptr);
    HomeFixture::TearDown();
  }
  std::shared_ptr<FakeAlertPresenter> ui = std::make_shared<FakeAlertPresenter>();
};

TEST_F(TavrinResetConfirm, OneAtATimeAndTheFieldIsReachable) {
  test::writeFile(TavrinShared::filesFolderFile(),
                  R"({"path": ")" + (home->path() / "Shared").string() + R"(", "explicit": true})");
  std::vector<Choice> answers;
  TavrinReset::confirm(std::nullopt, true, false, std::nullopt, [&](Choice c) { answers.push_back(c); });
  EXPECT_NE(ui->top()->informativeText.find("• your files folder (~/Shared)\n"), std::string::npos);
  EXPECT_EQ(TavrinReset::current(), ui->top());
  EXPECT_FALSE(TavrinReset::currentField());
  TavrinReset::confirm(std::nullopt, true, false, std::nullopt, [&](Choice c) { answers.push_back(c); });
  EXPECT_EQ(ui->shown.size(), 1u);

  ui->click("Continue…");
  ASSERT_TRUE(TavrinReset::currentField());
  TavrinReset::currentField()->text = "RESET";
  TavrinReset::fieldChanged();
  EXPECT_TRUE(ui->top()->buttons[1]->enabled);
  ui->click("Erase and reset");
  EXPECT_EQ(answers, (std::vector<Choice>{{Choice::erase, false}}));
  EXPECT_FALSE(TavrinReset::current());

  // Closed: the next request opens a new one.
  TavrinReset::confirm(std::nullopt, true, false, std::nullopt, [&](Choice c) { answers.push_back(c); });
  EXPECT_EQ(ui->shown.size(), 3u);
  ui->click("Cancel");
  EXPECT_EQ(answers.back(), (Choice{Choice::cancel, false}));
}

TEST_F(TavrinResetConfirm, SharedFolderShownOnlyWhenActive) {
  const std::string home = this->home->path().string();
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

TEST_F(TavrinResetConfirm, WithNoOneToAskTheAnswerIsCancel) {
  TavrinReset::setPresenter(nullptr);
  std::vector<Choice> answers;
  TavrinReset::confirm(std::nullopt, true, true, std::nullopt, [&](Choice c) { answers.push_back(c); });
  loop->drain();
  EXPECT_EQ(answers, (std::vector<Choice>{{Choice::cancel, false}}));
}

}  // namespace
}  // namespace tavrin
