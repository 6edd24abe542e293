// The main app's window and rules on Qt's offscreen platform, with a stand-in for the web view
// and for the host's command socket.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "AppRules.h"
#include "AppWindow.h"

namespace tavrin::app {
namespace {

// Loading here only records the address, and nothing is reported until the test calls finish().
// That lets a test look at the window between asking for a page and having it.
class FakePage : public GuestPage {
 public:
  void load(const QString& u) override { loads << u; }
  QString title() const override { return title_; }
  QString url() const override { return url_; }
  // The page loaded with this <title>.
  void finish(const QString& title) {
    // Title and address are set before the signals go out, because a slot that runs on either
    // signal may read title() and url() at once.
    title_ = title;
    url_ = QString::fromStdString(uxURL);
    emit loaded(true);
    emit titleChanged();
  }
  QStringList loads;
  QString title_, url_;
};

// A view of an attached host whose guest runs. Tests vary the boot's start alone: 100 and then 200
// stands for a guest that was restarted in between.
HostView running(double boot = 100) {
  return {true, "Tavrin is running (woke in 1.2s)", "running", boot};
}

TEST(AppRules, TheTitleFollowsThePagesOwnTitleOnly) {
  struct Case {
    std::string title, url, expected;
  } cases[] = {
      {"TavrinOS", "http://127.0.0.1:48023/", "TavrinOS — Tavrin"},
      {"", "http://127.0.0.1:48023/", "Tavrin"},
      {"  ", "http://127.0.0.1:48023/", "Tavrin"},
      // Without a <title> the web view names the page after its address.
      {"http://127.0.0.1:48023/", "http://127.0.0.1:48023/", "Tavrin"},
      {"127.0.0.1:48023/", "http://127.0.0.1:48023/", "Tavrin"},
      {"127.0.0.1:48030", "http://127.0.0.1:48030/", "Tavrin"},
      {"Settings · TavrinOS", "http://127.0.0.1:48023/settings", "Settings · TavrinOS — Tavrin"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowTitle(c.title, c.url), c.expected) << c.title;
}

// The host has to match as a whole: "127.0.0.1.example.org" starts with an accepted address and
// still goes out, as does 127.0.0.2. An empty host decides nothing by itself, since about and data
// stay in the window while mailto and file do not.
TEST(AppRules, TavrinOSsOwnPagesStayInTheWindowAndOtherLinksGoToTheBrowser) {
  struct Case {
    std::string scheme, host;
    bool inWindow;
  } cases[] = {
      {"http", "127.0.0.1", true},
      {"http", "localhost", true},
      {"https", "127.0.0.1", true},
      {"about", "", true},
      {"data", "", true},
      {"http", "example.org", false},
      {"https", "127.0.0.2", false},
      {"mailto", "", false},
      {"file", "", false},
      {"http", "127.0.0.1.example.org", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(opensInWindow(c.scheme, c.host), c.inWindow) << c.scheme << "://" << c.host;
}

// Attachment is judged before the state, so a detached view that still says "running" gets the
// status page. The state is compared by exact case ("Running" is not enough), and an attached host
// without a status line yet reads as waiting.
TEST(AppRules, OnlyARunningGuestOfAnAttachedHostGetsItsPage) {
  struct Case {
    HostView view;
    Page page;
    std::string text;
  } cases[] = {
      {{false, "", "running", 1}, Page::status, "Tavrin Host is not running"},
      {{true, "", "", 0}, Page::status, "Waiting for Tavrin Host…"},
      {{true, "TavrinOS is starting…", "starting", 1}, Page::status, "TavrinOS is starting…"},
      {{true, "TavrinOS is shutting down…", "stopping", 1}, Page::status, "TavrinOS is shutting down…"},
      {{true, "TavrinOS is stopped", "stopped", 1}, Page::status, "TavrinOS is stopped"},
      {{true, "TavrinOS hit a problem — see logs", "error", 1},
       Page::status,
       "TavrinOS hit a problem — see logs"},
      {running(), Page::guest, "Tavrin is running (woke in 1.2s)"},
      {{true, "Tavrin is running", "Running", 1}, Page::status, "Tavrin is running"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pageFor(c.view), c.page) << c.view.state;
    EXPECT_EQ(statusPageText(c.view), c.text) << c.view.state;
  }
  HostView starting{true, "TavrinOS is starting…", "starting", 100};
  // The boot is 100 on both sides here, so it is the change of state into running that asks for
  // the load.
  EXPECT_TRUE(needsGuestLoad(starting, running(100)));
  EXPECT_FALSE(needsGuestLoad(running(100), running(100)));
  EXPECT_TRUE(needsGuestLoad(running(100), running(200)));  // a restart whose steps were missed
  // Leaving the running state loads nothing; the load comes when the guest runs again.
  EXPECT_FALSE(needsGuestLoad(running(100), starting));
}

// Builds a real AppWindow on services that write into this fixture's members, so a test drives the
// window through its menu and dialogs and then reads what it asked for. The clock and the host's
// answers are plain members the test sets.
class AppWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppServices s;
    // The host's acknowledgement comes later, on the event loop, as the socket's does.
    s.post = [this](const std::string& w, std::function<void(bool)> done) {
      posted.push_back(w);
      // hostTakes is copied when the word is posted, so changing it afterwards affects later words
      // and not an answer already on its way.
      QTimer::singleShot(0, [done, acknowledged = hostTakes] { done(acknowledged); });
    };
    s.backUp = [this](QWidget*) { ++backUps; };
    s.showLogs = [this](QWidget*) { ++logs; };
    s.localTavrin = [] { return true; };
    s.filesFolder = [] { return std::optional<std::string>("~/Shared"); };
    s.trashApp = [this] { ++trashed; };
    // The clock stands still unless a test moves it, which makes the age of a reset response
    // exact.
    s.now = [this] { return clock; };
    s.resetResponse = [this] { return response; };
    window = std::make_unique<AppWindow>(
        [this] {
          // Runs when the window asks for a page, so `page` stays null until then. The fixture
          // keeps the pointer just to drive the page and does not delete it.
          page = new FakePage;
          return page;
        },
        s);
    window->show();
  }
  // Triggers a menu item by its full title, ellipsis included, then runs the event loop once so
  // that the acknowledgement queued by the post service arrives before the test looks.
  void choose(const char* title) {
    QAction* a = window->action(QString::fromUtf8(title));
    ASSERT_TRUE(a) << title;
    a->trigger();
    QCoreApplication::processEvents();
  }
  // The box of step 1, or null when no reset is being confirmed.
  QMessageBox* first() { return window->resetConfirm() ? window->resetConfirm()->first() : nullptr; }
  // Compares the whole label as UTF-8, so "Continue…" needs its ellipsis character; null when no
  // button has that label.
  QAbstractButton* button(QMessageBox* box, const char* title) {
    for (auto* b : box->buttons())
      if (b->text() == QString::fromUtf8(title)) return b;
    return nullptr;
  }

  // Through step 2 with the word typed and "Erase and reset" pressed.
  void eraseThroughBothSteps(bool trash) {
    // A failed ASSERT in this helper leaves just the helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    choose("Reset TavrinOS…");
    QMessageBox* box = first();
    ASSERT_TRUE(box);
    // The check box belongs to step 1, so it is set before "Continue…"; the choice has to last
    // until the host has gone.
    box->checkBox()->setChecked(trash);
    button(box, "Continue…")->click();
    // Step 2 is looked up after the event loop has run, since the click alone need not have opened
    // it yet.
    QCoreApplication::processEvents();
    ResetConfirm* r = window->resetConfirm();
    ASSERT_TRUE(r && r->field());
    QTest::keyClicks(r->field(), "RESET");
    r->eraseButton()->click();
    QCoreApplication::processEvents();
  }
  // Message boxes are found among the application's top-level windows by their exact text. Hidden
  // ones are passed over, because a closed box may still exist as an object.
  QMessageBox* shownMessage(const QString& text) {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible() && b->text() == text) return b;
    return nullptr;
  }

  std::vector<std::string> posted;
  bool hostTakes = true;
  double clock = 1000;
  // Empty means the host has written no answer to a reset.
  std::optional<ResetResponse> response;
  int backUps = 0, logs = 0, trashed = 0;
  FakePage* page = nullptr;
  // Declared last and so destroyed first: the services the window holds capture this fixture and
  // use the members above.
  std::unique_ptr<AppWindow> window;
};

TEST_F(AppWindowTest, TheGuestsPageShowsWhileItRunsAndTheStatusPageOtherwise) {
  window->setHostView({true, "TavrinOS is starting…", "starting", 100});
  EXPECT_EQ(window->page(), Page::status);
  EXPECT_EQ(window->statusText(), "TavrinOS is starting…");
  EXPECT_EQ(window->windowTitle(), "Tavrin");
  EXPECT_EQ(page, nullptr);  // no web engine before it is needed

  window->setHostView(running(100));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->loads, QStringList{"http://127.0.0.1:48023/"});
  EXPECT_EQ(window->page(), Page::status);  // until the page has loaded
  page->finish("TavrinOS");
  EXPECT_EQ(window->page(), Page::guest);
  EXPECT_EQ(window->windowTitle(), "TavrinOS — Tavrin");
  // State and boot are the same as before, so the page must not be loaded again; the count of
  // loads stays at 1.
  window->setHostView(running(100));  // a status line that changes nothing
  EXPECT_EQ(page->loads.size(), 1);

  // A restart: the status page with the host's words, then the page loaded afresh.
  window->setHostView({true, "TavrinOS is shutting down…", "stopping", 100});
  EXPECT_EQ(window->page(), Page::status);
  EXPECT_EQ(window->statusText(), "TavrinOS is shutting down…");
  EXPECT_EQ(window->windowTitle(), "Tavrin");
  window->setHostView(running(200));
  EXPECT_EQ(page->loads.size(), 2);
  page->finish("TavrinOS");
  EXPECT_EQ(window->page(), Page::guest);

  // The host goes away.
  window->setHostView({});
  // A default view counts as detached, which takes the window off the guest's page although that
  // page had loaded.
  EXPECT_EQ(window->page(), Page::status);
  EXPECT_EQ(window->statusText(), "Tavrin Host is not running");
}

TEST_F(AppWindowTest, EachMenuItemDoesItsOwnThing) {
  window->setHostView(running());
  struct Case {
    const char* title;
    // The words expected at the host, in order. It is empty for the items the app carries out
    // itself, which are counted in backUps and logs instead.
    std::vector<std::string> words;
    int backUps, logs;
  } cases[] = {
      {"Restart TavrinOS", {"restart"}, 0, 0},
      {"Stop TavrinOS", {"stop"}, 0, 0},
      {"Start TavrinOS", {"start"}, 0, 0},
      {"Update TavrinOS Now…", {"os-update-now"}, 0, 0},
      {"Quit Tavrin (stops TavrinOS)", {"quit"}, 0, 0},
      {"Back Up This Tavrin…", {}, 1, 0},
      {"Show Logs", {}, 0, 1},
  };
  for (const auto& c : cases) {
    // One window serves all the rows, so what the previous item left is cleared first; otherwise
    // "stop" would be compared with "restart" and "stop".
    posted.clear();
    backUps = logs = 0;
    choose(c.title);
    EXPECT_EQ(posted, c.words) << c.title;
    EXPECT_EQ(backUps, c.backUps) << c.title;
    EXPECT_EQ(logs, c.logs) << c.title;
  }
  // The menu in order, with nothing missing.
  std::vector<std::string> titles;
  for (const auto& e : tavrinOSMenu()) titles.push_back(e.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Restart TavrinOS", "Stop TavrinOS", "Start TavrinOS",
                                              "Update TavrinOS Now…", "Back Up This Tavrin…", "Show Logs",
                                              "Quit Tavrin (stops TavrinOS)", "Reset TavrinOS…"}));

  // Without a host nothing can take a word: those items are off, the others stay.
  window->setHostView({});
  for (const char* t :
       {"Restart TavrinOS", "Start TavrinOS", "Quit Tavrin (stops TavrinOS)", "Reset TavrinOS…"})
    EXPECT_FALSE(window->action(QString::fromUtf8(t))->isEnabled()) << t;
  EXPECT_TRUE(window->action("Show Logs")->isEnabled());
  EXPECT_TRUE(window->action("Close Window")->isEnabled());
}

TEST_F(AppWindowTest, TheAppEndsWithTheHostOnlyAfterItAskedTheHostToQuit) {
  bool closed = false;
  QObject::connect(window.get(), &AppWindow::closing, [&] { closed = true; });
  window->setHostView(running());
  // No quit was asked for, so losing the host must not emit closing.
  window->hostGone();  // a host that crashed: the window stays and says so
  EXPECT_FALSE(closed);
  // A host that went away just before: the word is not taken, the app says so and stays.
  hostTakes = false;
  choose("Quit Tavrin (stops TavrinOS)");
  ASSERT_TRUE(shownMessage("Tavrin Host is not running"));
  shownMessage("Tavrin Host is not running")->close();
  // The refused quit must leave no mark behind: if the window remembered it, this loss of the host
  // would end the app.
  window->hostGone();
  EXPECT_FALSE(closed);
  hostTakes = true;
  choose("Quit Tavrin (stops TavrinOS)");
  window->hostGone();
  EXPECT_TRUE(closed);
  // Quitting shares its ending with a reset, but the app goes to the Trash just for a reset that
  // asked for it.
  EXPECT_EQ(trashed, 0);
}

TEST_F(AppWindowTest, CloseWindowAndItsKeyEndTheWindow) {
  bool closed = false;
  QObject::connect(window.get(), &AppWindow::closing, [&] { closed = true; });
  EXPECT_EQ(window->action("Close Window")->shortcut(), QKeySequence(QStringLiteral("Ctrl+W")));
  choose("Close Window");
  EXPECT_TRUE(closed);
  EXPECT_FALSE(window->isVisible());
}

TEST_F(AppWindowTest, ResetAsksTwiceAndOnlyTheTypedWordErases) {
  window->setHostView(running());
  // Step 1, in the host's words; Cancel, Escape and Return post nothing.
  for (int how = 0; how < 3; ++how) {
    // Each way out starts from a fresh dialog, which also shows that the one dismissed before does
    // not block the next.
    choose("Reset TavrinOS…");
    QMessageBox* box = first();
    ASSERT_TRUE(box && box->isVisible());
    EXPECT_EQ(box->text(), "Reset TavrinOS on this Mac?");
    EXPECT_TRUE(box->informativeText().startsWith("Erased:\n• this Mac's TavrinOS app data"));
    EXPECT_TRUE(box->informativeText().contains("• the Tavrin on this Mac: its whole disk"));
    EXPECT_TRUE(box->informativeText().contains("• your files folder (~/Shared)\n"));
    EXPECT_TRUE(box->informativeText().endsWith("Back up first if you may want this Tavrin again."));
    ASSERT_TRUE(box->checkBox());
    EXPECT_EQ(box->checkBox()->text(), "Also move TavrinOS to the Trash");
    EXPECT_FALSE(box->checkBox()->isChecked());
    if (how == 0) button(box, "Cancel")->click();
    if (how == 1) QTest::keyClick(box, Qt::Key_Escape);
    // Return presses the default button, so this holds the default to one that erases nothing.
    if (how == 2) QTest::keyClick(box, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_TRUE(posted.empty()) << how;
    EXPECT_FALSE(first()) << how;
  }

  // "Back Up First…" backs up and resets nothing.
  choose("Reset TavrinOS…");
  button(first(), "Back Up First…")->click();
  QCoreApplication::processEvents();
  EXPECT_EQ(backUps, 1);
  EXPECT_TRUE(posted.empty());

  // Step 2: the word enables the erase button; Return still cancels, with the word typed.
  auto toStep2 = [&](bool trash) -> ResetConfirm* {
    choose("Reset TavrinOS…");
    QMessageBox* box = first();
    // A lambda that returns a value cannot use ASSERT, so a missing box comes back as null and the
    // caller's ASSERT catches it.
    if (!box) return nullptr;
    box->checkBox()->setChecked(trash);
    button(box, "Continue…")->click();
    QCoreApplication::processEvents();
    return window->resetConfirm();
  };
  ResetConfirm* r = toStep2(true);
  ASSERT_TRUE(r && r->second() && r->second()->isVisible());
  EXPECT_EQ(r->second()->windowTitle(), "Type RESET to erase TavrinOS");
  QPushButton* erase = r->eraseButton();
  EXPECT_EQ(erase->text(), "Erase and reset");
  for (auto [typed, enabled] : std::vector<std::pair<QString, bool>>{{"", false},
                                                                     {"RESE", false},
                                                                     {"reset", false},
                                                                     {"RESET", true},
                                                                     {"RESETx", false},
                                                                     {"RESET", true}}) {
    // The button is judged again at every change: "RESETx" turns it off after "RESET" had turned
    // it on. The last row leaves the full word in the field, so the Return pressed next meets an
    // enabled erase button.
    r->field()->setText(typed);
    EXPECT_EQ(erase->isEnabled(), enabled) << typed.toStdString();
  }
  QTest::keyClick(r->field(), Qt::Key_Return);
  QCoreApplication::processEvents();
  EXPECT_TRUE(posted.empty());

  ASSERT_NO_FATAL_FAILURE(eraseThroughBothSteps(true));
  // The host gets the bare word; the choice about the Trash is not sent and stays with the app.
  EXPECT_EQ(posted, std::vector<std::string>{"reset"});
  // The host takes it, stops TavrinOS and quits: the app ends with it and trashes itself as asked.
  bool closed = false;
  QObject::connect(window.get(), &AppWindow::closing, [&] { closed = true; });
  // The acknowledgement alone does not end the app; closing and the move to the Trash are checked
  // once the host has gone.
  window->hostGone();
  EXPECT_TRUE(closed);
  EXPECT_EQ(trashed, 1);
}

TEST_F(AppWindowTest, AResetTheHostRefusesIsToldAndTheAppStays) {
  window->setHostView(running());
  // An answer left by an earlier request is not this one's.
  response = ResetResponse{"refused", "An older refusal.", clock - 60};
  // The clock reads 1000 when this request is made, so the response above, stamped 940, is older
  // than it.
  ASSERT_NO_FATAL_FAILURE(eraseThroughBothSteps(true));
  ASSERT_EQ(posted, std::vector<std::string>{"reset"});
  // Gives the window time to come across the old answer, so that the missing message means it was
  // ignored and not merely unread.
  QTest::qWait(300);
  EXPECT_FALSE(shownMessage("TavrinOS can't be reset right now"));
  // Stamped 1000, the same moment as the request: an equal time counts as an answer to it.
  response = ResetResponse{"refused", "TavrinOS is updating. Try again when it is done.", clock};
  QMessageBox* told = nullptr;
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return (told = shownMessage("TavrinOS can't be reset right now")); }, 5000));
  EXPECT_EQ(told->informativeText(),
            "TavrinOS is updating. Try again when it is done.\n\nNothing was erased.");
  bool closed = false;
  QObject::connect(window.get(), &AppWindow::closing, [&] { closed = true; });
  // The refusal cancels what the reset had set up: a host lost later neither closes the window nor
  // trashes the app, even though the box was checked.
  window->hostGone();
  EXPECT_FALSE(closed);
  EXPECT_EQ(trashed, 0);
}

}  // namespace
}  // namespace tavrin::app
