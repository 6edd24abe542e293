// The host's alerts as tray windows: what each shows and what each key, click and keystroke
// sends back, over alerts the host's own code builds.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "AlertWindow.h"
#include "platform/Alert.h"
#include "platform/CommandSocket.h"
#include "platform/VirtualRunLoop.h"
#include "reset/TavrinResetConfirmation.h"
#include "support/FakeScreen.h"

namespace tavrin::tray {
namespace {

// The host's reset confirmation, driven as far as asked; its alerts as the host sends them.
struct HostReset {
  std::shared_ptr<VirtualRunLoop> loop = std::make_shared<VirtualRunLoop>();
  std::shared_ptr<Alerts> alerts = std::make_shared<Alerts>(loop);
  std::shared_ptr<test::FakeScreen> screen = std::make_shared<test::FakeScreen>();
  std::shared_ptr<TavrinResetConfirmation> confirmation;
  explicit HostReset(bool toWordStep) {
    alerts->setPresenter(screen);
    confirmation = std::make_shared<TavrinResetConfirmation>(true, true, std::nullopt, "~/Tavrin", alerts);
    confirmation->start([](TavrinReset::Choice) {});
    if (toWordStep) {
      screen->tick(true);
      screen->click("Continue…");
    }
  }
  CommandChannel::Alert sent() const { return CommandSocket::alertMessage(*screen->top()); }
};

CommandChannel::Alert hostAlert(const std::string& message, const std::vector<std::string>& buttons) {
  auto alert = Alert::make();
  alert->setMessageText(message);
  alert->setInformativeText("This Tavrin runs 1.1.0.");
  for (auto& b : buttons) alert->addButton(b);
  return CommandSocket::alertMessage(*alert);
}

struct Sent {
  std::vector<std::string> lines;
  void watch(AlertWindow& w) {
    QObject::connect(&w, &AlertWindow::lineOut, [this](const std::string& l) { lines.push_back(l); });
  }
};

TEST(TrayAlertWindow, EachHostAlertAsAWindow) {
  struct Case {
    std::string what;
    CommandChannel::Alert alert;
    std::vector<QString> titles;
    std::vector<bool> destructive, enabled;
    bool checkbox, field;
    int onReturn, onEscape;  // the button code each key sends; 0: none
  };
  const std::vector<Case> cases = {
      {"reset, first step",
       HostReset(false).sent(),
       {"Cancel", "Continue…", "Back Up First…"},
       {false, true, false},
       {true, true, true},
       true,
       false,
       1000,
       1000},
      {"reset, the word",
       HostReset(true).sent(),
       {"Cancel", "Erase and reset"},
       {false, true},
       {true, false},
       false,
       true,
       1000,
       1000},
      {"update now",
       hostAlert("Update TavrinOS to 1.1.0?", {"Update", "Cancel"}),
       {"Update", "Cancel"},
       {false, false},
       {true, true},
       false,
       false,
       1000,
       1001},
      {"a message",
       hostAlert("TavrinOS is up to date", {"OK"}),
       {"OK"},
       {false},
       {true},
       false,
       false,
       1000,
       1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int key : {Qt::Key_Return, Qt::Key_Escape}) {
      AlertWindow w(c.alert);
      Sent sent;
      sent.watch(w);
      EXPECT_EQ(w.windowTitle().toStdString(), c.alert.message);
      EXPECT_TRUE(w.isModal());
      ASSERT_EQ(w.buttons().size(), c.titles.size());
      for (size_t i = 0; i < c.titles.size(); ++i) {
        EXPECT_EQ(w.buttons()[i]->text(), c.titles[i]);
        EXPECT_EQ(w.buttons()[i]->property("destructive").toBool(), c.destructive[i]) << i;
        EXPECT_EQ(w.buttons()[i]->isEnabled(), c.enabled[i]) << i;
      }
      EXPECT_EQ(w.checkbox() != nullptr, c.checkbox);
      EXPECT_EQ(w.field() != nullptr, c.field);
      w.show();
      QTest::keyClick(&w, static_cast<Qt::Key>(key));
      const int code = key == Qt::Key_Return ? c.onReturn : c.onEscape;
      ASSERT_EQ(sent.lines.size(), 1u);
      EXPECT_EQ(sent.lines[0], CommandChannel::answerLine(c.alert.id, code));
      EXPECT_FALSE(w.isVisible());
      // Answered once: a second key sends nothing more.
      QTest::keyClick(&w, Qt::Key_Return);
      EXPECT_EQ(sent.lines.size(), 1u);
    }
  }
}

TEST(TrayAlertWindow, TheWordDialogFollowsTheHostAndReturnStillCancels) {
  HostReset reset(true);
  AlertWindow w(reset.sent());
  Sent sent;
  sent.watch(w);
  // What the tray sends goes to the host's alert; the host's answer comes back.
  QObject::connect(&w, &AlertWindow::lineOut, [&](const std::string& line) {
    auto r = CommandChannel::Request::parse(line);
    if (r.verb == CommandChannel::Request::Verb::field) reset.screen->type(r.text);
    w.update(reset.sent());
  });
  w.show();
  ASSERT_TRUE(w.field());
  EXPECT_EQ(w.field()->placeholderText(), "RESET");
  QTest::keyClicks(w.field(), "RESET");
  EXPECT_EQ(sent.lines.back(), "field " + std::to_string(reset.sent().id) + " RESET");
  EXPECT_TRUE(w.buttons()[1]->isEnabled());
  QTest::keyClicks(w.field(), "X");
  EXPECT_FALSE(w.buttons()[1]->isEnabled());
  QTest::keyClick(w.field(), Qt::Key_Backspace);
  EXPECT_TRUE(w.buttons()[1]->isEnabled());
  // Keys can only cancel, even with the word typed.
  QTest::keyClick(w.field(), Qt::Key_Return);
  EXPECT_EQ(sent.lines.back(), CommandChannel::answerLine(reset.sent().id, 1000));
}

TEST(TrayAlertWindow, CheckboxAndButtonsSendTheirLinesAndADisabledButtonNothing) {
  HostReset reset(false);
  const auto alert = reset.sent();
  AlertWindow w(alert);
  Sent sent;
  sent.watch(w);
  w.show();
  QTest::mouseClick(w.checkbox(), Qt::LeftButton);
  EXPECT_EQ(sent.lines, (std::vector<std::string>{CommandChannel::checkLine(alert.id, true)}));
  QTest::mouseClick(w.buttons()[1], Qt::LeftButton);
  EXPECT_EQ(sent.lines.back(), CommandChannel::answerLine(alert.id, 1001));

  HostReset word(true);
  AlertWindow second(word.sent());
  Sent none;
  none.watch(second);
  second.show();
  QTest::mouseClick(second.buttons()[1], Qt::LeftButton);  // "Erase and reset", still disabled
  second.press(1);
  EXPECT_TRUE(none.lines.empty());
  EXPECT_TRUE(second.isVisible());
}

TEST(TrayAlertWindow, ClosingTheWindowCancelsButAHostCloseAnswersNothing) {
  const auto update = hostAlert("Update TavrinOS to 1.1.0?", {"Update", "Cancel"});
  AlertWindow byPerson(update);
  Sent sent;
  sent.watch(byPerson);
  byPerson.show();
  byPerson.close();
  EXPECT_EQ(sent.lines, (std::vector<std::string>{CommandChannel::answerLine(update.id, 1001)}));

  AlertWindow byHost(update);
  Sent quiet;
  quiet.watch(byHost);
  byHost.show();
  byHost.closeByHost();
  EXPECT_FALSE(byHost.isVisible());
  EXPECT_TRUE(quiet.lines.empty());
}

}  // namespace
}  // namespace tavrin::tray
