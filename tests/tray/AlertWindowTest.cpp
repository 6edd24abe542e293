// The host's alerts as tray windows: what each shows and what each key, click and keystroke
// sends back, over the lines the host's own code sends.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "AlertWindow.h"
#include "TrayTestHome.h"
#include "protocol/CommandChannel.h"

namespace tavrin::tray {
namespace {

// The host's alerts as it sends them, recorded by the host's own tests (HostAlertLines).
CommandChannel::Alert hostAlert(const std::string& name) {
  // Each golden line is an alert's name, a space and then the line as the host sends it.
  const std::string golden =
      test::readFile(std::filesystem::path(TAVRIN_SOURCE_DIR) / "tests/golden/host-alerts.txt");
  size_t at = 0;
  while (at < golden.size()) {
    size_t end = golden.find('\n', at);
    // A last line without a newline runs to the end of the text; at then passes the size and ends
    // the loop.
    if (end == std::string::npos) end = golden.size();
    const std::string line = golden.substr(at, end - at);
    at = end + 1;
    // The space belongs to the match: without it "reset-word" would also accept the
    // "reset-word-typed" line.
    if (line.rfind(name + " ", 0) != 0) continue;
    // Skips the name and its space: for "reset-word", 10 characters long, parsing starts at offset
    // 11.
    auto parsed = CommandChannel::parseHostLine(line.substr(name.size() + 1));
    if (parsed)
      if (auto* a = std::get_if<CommandChannel::Alert>(&*parsed)) return *a;
  }
  // Records the failure without stopping the test, which goes on with an empty alert.
  ADD_FAILURE() << "no alert " << name << " in the golden lines";
  return {};
}

// Collects the lines a window sends, in order. The connection holds this object's address, so a
// Sent must stay where it is while its window can still send.
struct Sent {
  std::vector<std::string> lines;
  void watch(AlertWindow& w) {
    QObject::connect(&w, &AlertWindow::lineOut, [this](const std::string& l) { lines.push_back(l); });
  }
};

// Runs each recorded alert twice, once with Return and once with Escape, on a new window each time
// because the first answer closes it. The table gives the buttons in order, and the code each key
// has to send.
TEST(TrayAlertWindow, EachHostAlertAsAWindow) {
  struct Case {
    std::string what;
    CommandChannel::Alert alert;
    std::vector<QString> titles;
    std::vector<bool> destructive, enabled;
    bool checkbox, field;
    int onReturn, onEscape;  // the button code each key sends; 0: none
  };
  // Codes count up from 1000 in button order. In "update now", Update is 1000 and Cancel 1001, so
  // Return accepts and Escape cancels. In both reset alerts Cancel comes first, so either key
  // sends 1000 and neither can erase anything.
  const std::vector<Case> cases = {
      {"reset, first step",
       hostAlert("reset-first"),
       {"Cancel", "Continue…", "Back Up First…"},
       {false, true, false},
       {true, true, true},
       true,
       false,
       1000,
       1000},
      {"reset, the word",
       hostAlert("reset-word"),
       {"Cancel", "Erase and reset"},
       {false, true},
       {true, false},
       false,
       true,
       1000,
       1000},
      {"update now",
       hostAlert("update-now"),
       {"Update", "Cancel"},
       {false, false},
       {true, true},
       false,
       false,
       1000,
       1001},
      {"a message", hostAlert("message"), {"OK"}, {false}, {true}, false, false, 1000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int key : {Qt::Key_Return, Qt::Key_Escape}) {
      AlertWindow w(c.alert);
      Sent sent;
      sent.watch(w);
      EXPECT_EQ(w.windowTitle().toStdString(), c.alert.message);
      EXPECT_TRUE(w.isModal());
      // Stops the test on a wrong count, since the loop below indexes the buttons by the table's
      // size.
      ASSERT_EQ(w.buttons().size(), c.titles.size());
      for (size_t i = 0; i < c.titles.size(); ++i) {
        EXPECT_EQ(w.buttons()[i]->text(), c.titles[i]);
        // A button that lacks the property reads as false, so ordinary buttons need not set it.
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
      // No host is connected here, so the window has to hide itself on answering, without waiting
      // for a reply.
      EXPECT_FALSE(w.isVisible());
      // Answered once: a second key sends nothing more.
      QTest::keyClick(&w, Qt::Key_Return);
      EXPECT_EQ(sent.lines.size(), 1u);
    }
  }
}

// Plays the host's side of the word dialog: each field line the window sends is answered with an
// updated alert, and the button's state has to follow that answer. Return has to cancel
// throughout.
TEST(TrayAlertWindow, TheWordDialogFollowsTheHostAndReturnStillCancels) {
  const auto untyped = hostAlert("reset-word"), typed = hostAlert("reset-word-typed");
  ASSERT_TRUE(typed.field);
  // The reply below compares against this same word, so the recorded alert has to agree with it.
  ASSERT_EQ(typed.field->text, "RESET");
  AlertWindow w(untyped);
  Sent sent;
  sent.watch(w);
  // The host, as its lines show: the word enables "Erase and reset", any other text does not.
  QObject::connect(&w, &AlertWindow::lineOut, [&](const std::string& line) {
    auto r = CommandChannel::Request::parse(line);
    // Other lines, such as the final answer, get no reply.
    if (r.verb != CommandChannel::Request::Verb::field) return;
    auto next = r.text == "RESET" ? typed : untyped;
    // Puts the text just sent into the reply. The recorded alert's own text would not match what
    // has been typed so far, for example "RES" on the way to "RESET".
    next.field->text = r.text;
    w.update(next);
  });
  w.show();
  ASSERT_TRUE(w.field());
  EXPECT_EQ(w.field()->placeholderText(), "RESET");
  QTest::keyClicks(w.field(), "RESET");
  // Looks at the last line only, which has to carry the whole word and not just the last key.
  EXPECT_EQ(sent.lines.back(), "field " + std::to_string(untyped.id) + " RESET");
  EXPECT_TRUE(w.buttons()[1]->isEnabled());
  // The text is now "RESETX", which is not the word, so the button goes off again; the Backspace
  // below brings "RESET" back.
  QTest::keyClicks(w.field(), "X");
  EXPECT_FALSE(w.buttons()[1]->isEnabled());
  QTest::keyClick(w.field(), Qt::Key_Backspace);
  EXPECT_TRUE(w.buttons()[1]->isEnabled());
  // Keys can only cancel, even with the word typed.
  QTest::keyClick(w.field(), Qt::Key_Return);
  EXPECT_EQ(sent.lines.back(), CommandChannel::answerLine(untyped.id, 1000));
}

TEST(TrayAlertWindow, CheckboxAndButtonsSendTheirLinesAndADisabledButtonNothing) {
  const auto alert = hostAlert("reset-first");
  AlertWindow w(alert);
  Sent sent;
  sent.watch(w);
  w.show();
  QTest::mouseClick(w.checkbox(), Qt::LeftButton);
  // Comparing the whole list shows that the checkbox sends one line and does not answer the alert.
  EXPECT_EQ(sent.lines, (std::vector<std::string>{CommandChannel::checkLine(alert.id, true)}));
  QTest::mouseClick(w.buttons()[1], Qt::LeftButton);
  // "Continue…" is the second button, hence 1000 + 1.
  EXPECT_EQ(sent.lines.back(), CommandChannel::answerLine(alert.id, 1001));

  AlertWindow second(hostAlert("reset-word"));
  Sent none;
  none.watch(second);
  second.show();
  QTest::mouseClick(second.buttons()[1], Qt::LeftButton);  // "Erase and reset", still disabled
  // Calls the window directly, past the button widget that swallows clicks while disabled, so the
  // window itself has to refuse.
  second.press(1);
  EXPECT_TRUE(none.lines.empty());
  EXPECT_TRUE(second.isVisible());
}

// Contrasts the two ways a window can go away. Closed from the tray side, it sends the code of
// Cancel, the second button here and so 1001; closed by the host, it disappears without sending a
// line.
TEST(TrayAlertWindow, ClosingTheWindowCancelsButAHostCloseAnswersNothing) {
  const auto update = hostAlert("update-now");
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
