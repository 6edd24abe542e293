// Alerts as a model: unattended answers, buttons that cannot be pressed, field edits.
#include <gtest/gtest.h>

#include "platform/desktop/Alert.h"
#include "support/FakeScreen.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

class AlertModel : public test::HomeFixture {};

TEST_F(AlertModel, UnattendedAlertGetsCancelOrItsOnlyButton) {
  struct Case {
    std::vector<std::string> titles;
    std::vector<bool> destructive;
    int expected;
  };
  // A button's code is 1000 plus its index. "Cancel" wins wherever it stands, so the first case
  // gives 1000 and the second 1001; a lone button is taken even when it is destructive.
  const Case cases[] = {
      {{"Cancel", "Continue…", "Back Up First…"}, {false, true, false}, 1000},
      {{"Update Now", "Cancel"}, {true, false}, 1001},
      {{"OK"}, {true}, 1000},
      {{"Erase", "Later"}, {true, false}, 1001},  // no Cancel: the first harmless one
  };
  for (auto& c : cases) {
    auto alert = Alert::make();
    for (size_t i = 0; i < c.titles.size(); ++i) {
      alert->addButton(c.titles[i]);
      alert->setButtonDestructive(i, c.destructive[i]);
    }
    std::optional<int> answer;
    ctx->alerts->show(alert, [&](int r) { answer = r; });
    EXPECT_TRUE(alert->isShown());
    EXPECT_FALSE(answer) << "answered on the next turn of the loop, not inside show()";
    loop->drain();
    EXPECT_EQ(answer, c.expected) << c.titles[0];
    EXPECT_FALSE(alert->isShown());
  }
  EXPECT_TRUE(ctx->alerts->shown().empty());
}

TEST_F(AlertModel, DisabledUnknownAndRepeatedAnswersAreIgnored) {
  auto presenter = std::make_shared<test::FakeScreen>();
  ctx->alerts->setPresenter(presenter);
  auto alert = Alert::make();
  alert->setMessageText("Type RESET to erase TavrinOS");
  alert->addButton("Cancel");
  size_t erase = alert->addButton("Erase and reset");
  alert->setButtonEnabled(erase, false);
  alert->setTextField("RESET");
  // Runs after each edit and gets the alert as its argument, so the handler need not capture the
  // alert that stores it.
  alert->onFieldChange = [erase](Alert& a) { a.setButtonEnabled(erase, a.textField()->text == "RESET"); };
  std::vector<int> answers;
  ctx->alerts->show(alert, [&](int r) { answers.push_back(r); });
  EXPECT_EQ(presenter->shown.size(), 1u);
  // The first button gets the Return key without being given it, so Return means Cancel here and
  // not the erasure.
  EXPECT_EQ(alert->buttons()[0].keyEquivalent, Alert::returnKey);

  EXPECT_FALSE(alert->respond(1001)) << "disabled";
  EXPECT_FALSE(alert->respond(1002)) << "no third button";
  // One below the first button's code: it would be index -1 and must be turned down like the code
  // past the end.
  EXPECT_FALSE(alert->respond(999));
  // Three edits switch the button on, off and on again, which shows that the handler follows the
  // text both ways and does not stop at the first match.
  alert->setFieldText("RESET");
  EXPECT_TRUE(alert->buttons()[erase].enabled);
  alert->setFieldText("RESETx");
  EXPECT_FALSE(alert->buttons()[erase].enabled);
  alert->setFieldText("RESET");
  EXPECT_GT(presenter->changes, 0);
  // The refused answers above left the alert open, so this one still counts.
  EXPECT_TRUE(alert->respond(1001));
  EXPECT_FALSE(alert->respond(1000)) << "answered once";
  loop->drain();
  EXPECT_EQ(answers, std::vector<int>{1001});
  EXPECT_EQ(presenter->closed, 1);
  EXPECT_TRUE(ctx->alerts->shown().empty());
}

TEST_F(AlertModel, AKeyReachesTheMonitorOnlyWhileTheAlertIsShown) {
  auto presenter = std::make_shared<test::FakeScreen>();
  ctx->alerts->setPresenter(presenter);
  auto alert = Alert::make();
  alert->addButton("Cancel");
  alert->addButton("Continue…");
  std::vector<int> keys;
  // The monitor's result becomes keyDown's: false for key 0, true for Escape. It answers the alert
  // from inside its own call, so keyDown has to cope with an alert that closes while its monitor
  // runs.
  alert->onKeyDown = [&](Alert& a, int code) {
    keys.push_back(code);
    if (code != Alert::keyEscape) return false;
    a.respond(Alert::firstButtonReturn);
    return true;
  };
  EXPECT_FALSE(alert->keyDown(Alert::keyEscape)) << "not shown yet";
  std::vector<int> answers;
  ctx->alerts->show(alert, [&](int r) { answers.push_back(r); });
  EXPECT_FALSE(alert->keyDown(0));
  EXPECT_TRUE(alert->keyDown(Alert::keyEscape));
  EXPECT_FALSE(alert->keyDown(Alert::keyEscape)) << "closed";
  // Four keys were sent, but the one before show() and the one after the answer never reached the
  // monitor.
  EXPECT_EQ(keys, (std::vector<int>{0, Alert::keyEscape}));
  // The loop has not been drained here: an answer given through respond() reaches the handler at
  // once, unlike the answer to an unattended alert.
  EXPECT_EQ(answers, std::vector<int>{1000});
}

// Two hosts in one process: each numbers the alerts it shows from 1 and logs to its own writer.
TEST_F(AlertModel, EachHostNumbersItsAlertsAndLogsToItsOwnWriter) {
  std::vector<std::string> firstLog, secondLog;
  // Both share one loop, so a single drain below answers the alerts of both; only the numbering
  // and the writer are separate.
  auto first = std::make_shared<Alerts>(loop, [&](const std::string& line) { firstLog.push_back(line); });
  auto second = std::make_shared<Alerts>(loop, [&](const std::string& line) { secondLog.push_back(line); });
  auto shown = [&](Alerts& alerts, const std::string& message) {
    auto alert = Alert::make();
    alert->setMessageText(message);
    EXPECT_EQ(alert->id(), 0u) << "numbered when shown";
    alerts.show(alert, [](int) {});
    return alert;
  };
  auto a1 = shown(*first, "A1");
  auto b1 = shown(*second, "B1");
  auto a2 = shown(*first, "A2");
  EXPECT_EQ(a1->id(), 1u);
  EXPECT_EQ(a2->id(), 2u);
  EXPECT_EQ(b1->id(), 1u);
  loop->drain();
  // The helper adds no button, so the "OK" in these lines is the one an alert without buttons
  // falls back on.
  EXPECT_EQ(firstLog,
            (std::vector<std::string>{"no one is attached to answer the alert \"A1\"; answered \"OK\"",
                                      "no one is attached to answer the alert \"A2\"; answered \"OK\""}));
  EXPECT_EQ(secondLog,
            std::vector<std::string>{"no one is attached to answer the alert \"B1\"; answered \"OK\""});
  // Shown again, an alert keeps its number.
  first->show(a1, [](int) {});
  // The alert was already answered and A2 has taken number 2 since, yet showing it again does not
  // draw a new number.
  EXPECT_EQ(a1->id(), 1u);
  loop->drain();
}

}  // namespace
}  // namespace tavrin
