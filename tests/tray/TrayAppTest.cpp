// The tray against a host it cannot trust: a socket the test plays the host on. The menu,
// the alerts and the notices as the tray shows them, what it sends, and what it survives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "AppIcon.h"
#include "TrayApp.h"
#include "TrayTestHome.h"
#include "protocol/HybridVsock.h"

namespace tavrin::tray {
namespace {

namespace fs = std::filesystem;
using CommandChannel::Alert;
using CommandChannel::Closed;
using CommandChannel::encode;
using CommandChannel::HostMessage;
using CommandChannel::Menu;

// A descriptor closed when dropped or replaced.
class Fd {
 public:
  Fd() = default;
  // A copy would close the same descriptor number a second time, perhaps after the system had
  // given it to something else.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Plays the host for one connection at a time. Constructing it starts listening, accept() takes
// the connection, and send() and nextLine() then work on that peer until hangUp() drops it. The
// waits run the Qt event loop because the tray lives in this same thread: a plain blocking call
// would keep it from ever answering.
class PlayedHost {
 public:
  explicit PlayedHost(fs::path path) : path_(std::move(path)) {
    auto listening = HybridVsock::listenUnix(path_);
    EXPECT_TRUE(listening) << path_ << ": " << listening.message();
    // The descriptor passes to listen_, which closes it from here on.
    if (listening) listen_.reset(listening->release());
    ::fcntl(listen_.get(), F_SETFL, O_NONBLOCK);
  }
  // Waits (serving the tray's events) for the tray to connect and say "watch".
  bool accept() {
    bool ok = QTest::qWaitFor(
        [&] {
          // With nobody waiting, accept4 gives -1 and peer_ stays empty, so the next poll tries
          // again. A peer already held is kept, so a new connection needs hangUp() first.
          if (!peer_) peer_.reset(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
          return peer_.get() >= 0;
        },
        5000);
    // The connection alone is not enough: "watch" has to be the first line. Each of the two waits
    // has its own 5 seconds.
    return ok && nextLine() == "watch";
  }
  // Written while the tray reads: a line larger than the socket's buffer needs both.
  void send(const std::string& data) {
    size_t done = 0;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          // A full socket buffer gives -1 and leaves done as it was, so the same bytes are tried
          // again after the tray has had a turn to read. MSG_NOSIGNAL turns a write to a closed
          // connection into an error, where SIGPIPE would end the whole test program.
          ssize_t n =
              ::send(peer_.get(), data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n > 0) done += static_cast<size_t>(n);
          return done == data.size();
        },
        10000));
  }
  void sendLine(const HostMessage& m) { send(encode(m) + "\n"); }
  // The tray's next line, served while waiting; empty after 5 s.
  std::string nextLine() {
    std::string line;
    (void)QTest::qWaitFor(
        [&] {
          char c;
          // Read byte by byte so that nothing after the newline is taken: with two lines waiting,
          // the second stays in the socket for the next call.
          while (::recv(peer_.get(), &c, 1, MSG_DONTWAIT) == 1) {
            if (c == '\n') return true;
            line += c;
          }
          return false;
        },
        5000);
    return line;
  }
  // Ends the connection but keeps listening, so a client can connect again.
  void hangUp() { peer_.reset(); }

 private:
  fs::path path_;
  Fd listen_, peer_;
};

// A menu of five entries whatever the arguments: the status, a separator and three actions. The
// disabled argument marks the menu as a whole and leaves the entries' own flags alone.
Menu hostMenu(const std::string& status, bool disabled) {
  Menu m;
  m.hasItem = true;
  m.status = m.toolTip = status;
  m.disabled = disabled;
  // Each row is title, action id, shortcut key, enabled, separator.
  m.items = {{status, "", "", false, false},
             {"", "", "", false, true},
             {"Restart TavrinOS", "restartOS", "", true, false},
             {"Update TavrinOS Now…", "updateOSNow", "", false, false},
             {"Quit Tavrin (stops TavrinOS)", "quitAll", "q", true, false}};
  return m;
}

class TrayAppTest : public ::testing::Test {
 protected:
  // The host listens before the tray is made, so there is a socket to find from the start. Once
  // accept() succeeds, each test begins with a connected tray whose "watch" has already been read.
  void SetUp() override {
    home = std::make_unique<test::TempHome>();
    socket = home->path() / "host.command";
    host = std::make_unique<PlayedHost>(socket);
    tray = std::make_unique<TrayApp>(socket, QString(), QStringLiteral("/nowhere/bin/tavrin-tray"));
    ASSERT_TRUE(host->accept());
  }
  void TearDown() override {
    // The tray goes while its host is still there, so it does not go through a hang-up on its way
    // out. The home holds the socket's path and goes last.
    tray.reset();
    host.reset();
    home.reset();
  }
  // Separators appear as a dash, so one comparison checks the texts, their order and where the
  // separators are.
  QStringList titles() {
    QStringList t;
    for (auto* a : tray->item().menu()->actions()) t << (a->isSeparator() ? QStringLiteral("—") : a->text());
    return t;
  }
  // Gives null when no entry has exactly this title, so wait until the menu holds it before using
  // the result.
  QAction* action(const QString& title) {
    for (auto* a : tray->item().menu()->actions())
      if (a->text() == title) return a;
    return nullptr;
  }
  std::unique_ptr<test::TempHome> home;
  fs::path socket;
  std::unique_ptr<PlayedHost> host;
  std::unique_ptr<TrayApp> tray;
};

TEST_F(TrayAppTest, TheMenuIsTheHostsAndFollowsIt) {
  host->sendLine(hostMenu("TavrinOS is starting…", true));
  // Five entries mean that the host's menu has arrived: the tray's own menu without a host has
  // three.
  ASSERT_TRUE(QTest::qWaitFor([&] { return titles().size() == 5; }, 5000));
  EXPECT_EQ(titles(), (QStringList{"TavrinOS is starting…", "—", "Restart TavrinOS", "Update TavrinOS Now…",
                                   "Quit Tavrin (stops TavrinOS)"}));
  EXPECT_FALSE(action("TavrinOS is starting…")->isEnabled());
  EXPECT_FALSE(action("Update TavrinOS Now…")->isEnabled());
  // The host sends the bare key "q"; the tray adds Ctrl.
  EXPECT_EQ(action("Quit Tavrin (stops TavrinOS)")->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
  EXPECT_EQ(tray->item().icon().toolTip(), "TavrinOS is starting…");
  // Kept to compare with the entry found after the next menu line.
  QAction* restart = action("Restart TavrinOS");

  // A new status changes the entry in place: a menu that is open stays open.
  host->sendLine(hostMenu("Tavrin is running (woke in 0.2s)", false));
  ASSERT_TRUE(QTest::qWaitFor([&] { return titles().front() == "Tavrin is running (woke in 0.2s)"; }, 5000));
  // The pointers are compared because a rebuilt menu would show the same text with a new action.
  EXPECT_EQ(action("Restart TavrinOS"), restart);
  EXPECT_EQ(tray->item().icon().toolTip(), "Tavrin is running (woke in 0.2s)");

  restart->trigger();
  // The id from the menu row goes back to the host, not the title.
  EXPECT_EQ(host->nextLine(), "run restartOS");

  // Hidden while the main app runs.
  auto hidden = hostMenu("Tavrin is running (woke in 0.2s)", false);
  hidden.visible = false;
  host->sendLine(hidden);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !tray->item().icon().isVisible(); }, 5000));
}

TEST_F(TrayAppTest, AlertsOneAtATimeAndClosedByTheHost) {
  Alert first{11,
              "informational",
              "Update TavrinOS to 1.1.0?",
              "",
              {{1000, "Update", "\r"}, {1001, "Cancel", ""}},
              std::nullopt,
              std::nullopt};
  Alert second{12,
               "warning",
               "TavrinOS can't update right now",
               "An update is running.",
               {{1000, "OK", "\r"}},
               std::nullopt,
               std::nullopt};
  host->sendLine(first);
  host->sendLine(second);
  // Both alerts are already sent, and the first one sent has to be the one on show.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return tray->currentAlert() && tray->currentAlert()->isVisible(); }, 5000));
  EXPECT_EQ(tray->currentAlert()->alertId(), 11u);
  // Buttons keep the host's order, so index 1 is Cancel with id 1001, and the answer names the
  // alert and then the button: "answer 11 1001".
  QTest::mouseClick(tray->currentAlert()->buttons()[1], Qt::LeftButton);
  EXPECT_EQ(host->nextLine(), "answer 11 1001");
  host->sendLine(Closed{11});
  // The pointer is tested first because there may be no current alert between the two.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return tray->currentAlert() && tray->currentAlert()->alertId() == 12u; }, 5000));
  EXPECT_TRUE(tray->currentAlert()->isVisible());
  // Answered in tavrinctl: the host closes it here.
  host->sendLine(Closed{12});
  EXPECT_TRUE(QTest::qWaitFor([&] { return tray->currentAlert() == nullptr; }, 5000));
}

TEST_F(TrayAppTest, WhileTheMainAppRunsItShowsTheAlertsAndTheTrayKeepsThemForLater) {
  auto hidden = hostMenu("Tavrin is running", false);
  hidden.visible = false;
  host->sendLine(hidden);
  host->sendLine(Alert{31, "informational", "TavrinOS is up to date", "", {{1000, "OK", "\r"}}, {}, {}});
  ASSERT_TRUE(QTest::qWaitFor([&] { return tray->currentAlert() != nullptr; }, 5000));
  // The alert exists before it is known whether it will be shown, so a window that wrongly opens
  // gets a moment to do so before the check.
  QTest::qWait(100);
  EXPECT_FALSE(tray->currentAlert()->isVisible());
  // The app has ended with the alert still open: the tray shows it now.
  host->sendLine(hostMenu("Tavrin is running", false));
  EXPECT_TRUE(QTest::qWaitFor([&] { return tray->currentAlert()->isVisible(); }, 5000));
  // And hides it again when the app comes back.
  host->sendLine(hidden);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !tray->currentAlert()->isVisible(); }, 5000));
}

TEST_F(TrayAppTest, ANoticeWithoutANotificationServerIsASmallWindow) {
  host->sendLine(
      CommandChannel::Notice{"Tavrin couldn't open the logs folder here.", "The logs are in /h/logs."});
  QMessageBox* shown = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        // The notice is not reachable through the tray object, so it is looked for among the
        // application's visible top-level windows.
        for (auto* w : QApplication::topLevelWidgets())
          if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) shown = box;
        return shown != nullptr;
      },
      5000));
  EXPECT_EQ(shown->text(), "Tavrin couldn't open the logs folder here.");
  EXPECT_EQ(shown->informativeText(), "The logs are in /h/logs.");
  // A modal box would block input to the application's other windows until it was dismissed.
  EXPECT_FALSE(shown->isModal());
}

TEST_F(TrayAppTest, BadLinesAreLoggedAndTheTrayShowsWhatItCan) {
  // Capturing starts before the first bad line and ends after the hang-up, so the log holds the
  // messages of the whole run.
  testing::internal::CaptureStderr();
  host->send("hello there\n");
  host->send("menu {broken\n");
  host->send("alert {\"message\":\"no id\"}\n");
  Alert none{21, "warning", "Nothing to press", "", {}, std::nullopt, std::nullopt};
  host->sendLine(none);
  Alert five{22,
             "warning",
             "Five",
             "",
             {{1000, "A", ""}, {1001, "B", ""}, {1002, "C", ""}, {1003, "D", ""}, {1004, "E", ""}},
             std::nullopt,
             std::nullopt};
  host->sendLine(five);
  // 1 << 20 is 1,048,576 characters. This line is sent last, so once its menu shows, the bad lines
  // and both alerts ahead of it in the stream have been read too.
  auto huge = hostMenu(std::string(1 << 20, 'x'), false);
  host->sendLine(huge);
  ASSERT_TRUE(QTest::qWaitFor([&] { return titles().size() == 5; }, 5000));
  // A 1 MiB status line is cut to what a menu can show.
  EXPECT_LT(titles().front().size(), 300);
  EXPECT_TRUE(titles().front().startsWith("xxxx"));
  ASSERT_TRUE(tray->currentAlert());
  EXPECT_EQ(tray->currentAlert()->alertId(), 21u);
  EXPECT_TRUE(tray->currentAlert()->buttons().empty());
  // With nothing to press, Escape answers nothing.
  QTest::keyClick(tray->currentAlert(), Qt::Key_Escape);
  // Alert 21 offers no button to answer with, so it is the host's Closed that makes way for alert
  // 22.
  host->sendLine(Closed{21});
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return tray->currentAlert() && tray->currentAlert()->alertId() == 22u; }, 5000));
  EXPECT_EQ(tray->currentAlert()->buttons().size(), 5u);
  // Gone in the middle of a line: what was there is dropped with it.
  host->send("menu {\"items\":[{\"title\":\"cut off mid-li");
  host->hangUp();
  // The unfinished line has no newline, so its title must not turn up in the menu; the tray's own
  // entry takes the front instead.
  ASSERT_TRUE(QTest::qWaitFor([&] { return titles().front() == TrayItem::notRunning; }, 5000));
  const std::string log = testing::internal::GetCapturedStderr();
  for (const char* expected :
       {"ignored an unknown line \"hello\"", "ignored a menu line whose JSON is not an object",
        "ignored an alert line without an id", "alert 21 has no buttons", "alert 22 has 5 buttons",
        "Tavrin Host has gone"})
    EXPECT_NE(log.find(expected), std::string::npos) << expected << " in:\n" << log;
  // Alert 22 was still open when the host went, and it has to go too, as nobody is left to take
  // its answer.
  EXPECT_EQ(tray->currentAlert(), nullptr);
}

TEST_F(TrayAppTest, TheInstalledIconIsNamedWhileTheItemLooksEnabled) {
  // A desktop whose icon theme is the base one (the offscreen platform names none).
  const QStringList searchPaths = QIcon::themeSearchPaths();
  // The icon theme and its search paths belong to the whole process, so both are saved here and
  // put back at the end for the tests that follow.
  const QString themeName = QIcon::themeName();
  QIcon::setThemeName(QStringLiteral("hicolor"));
  const fs::path icons = home->path() / "icons";
  fs::create_directories(icons / "hicolor/48x48/apps");
  // The smallest theme that can be looked up: an index naming one folder of 48-pixel icons, with
  // the real icon copied into it below.
  test::writeFile(
      icons / "hicolor/index.theme",
      "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n\n[48x48/apps]\nSize=48\nType=Fixed\n");
  fs::copy_file(
      fs::path(TAVRIN_SOURCE_DIR) / "packaging/icons/hicolor/48x48/apps/org.quorvantheon.tavrin.mvp.png",
      icons / "hicolor/48x48/apps/org.quorvantheon.tavrin.mvp.png");
  struct Case {
    bool installed, disabled;
    QString name;  // what the panel is told to draw by name; empty: the pixmaps alone
  };
  // All four combinations: the name is expected just for an installed icon on an enabled item.
  const std::vector<Case> cases = {{true, false, themeIconName},
                                   {true, true, QString()},
                                   {false, false, QString()},
                                   {false, true, QString()}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "installed " << c.installed << ", disabled " << c.disabled);
    // The "none" folder is not created, so a lookup there finds no theme and no icon.
    QIcon::setThemeSearchPaths(
        {QString::fromStdString((c.installed ? icons : home->path() / "none").string())});
    // A new status each time, so the item draws its icon again.
    host->sendLine(hostMenu("status " + std::to_string(++n), c.disabled));
    // The numbered status, "status 1" to "status 4", shows that this case's menu has arrived and
    // not the one before it.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return titles().front() == QStringLiteral("status %1").arg(n); }, 5000));
    const QIcon shown = tray->item().icon().icon();
    EXPECT_EQ(shown.name(), c.name);
    // Pixels are needed in every case, since a panel given no name has nothing else to draw.
    EXPECT_FALSE(shown.pixmap(22, 22).isNull());
    // The application icon depends on installation alone: in the second case it is named although
    // the disabled item's icon is not.
    EXPECT_EQ(appIcon(QString()).name(), c.installed ? themeIconName : QString());
  }
  QIcon::setThemeSearchPaths(searchPaths);
  QIcon::setThemeName(themeName);
}

TEST_F(TrayAppTest, WithoutAHostItOffersToStartOneAndComesBackByItself) {
  host->sendLine(hostMenu("Tavrin is running", false));
  // Starts from the host's five entries, so that the change to the tray's own menu can be seen.
  ASSERT_TRUE(QTest::qWaitFor([&] { return titles().size() == 5; }, 5000));
  // The host quits (an update, a reset, a crash): its socket is gone with it.
  host.reset();
  ::unlink(socket.c_str());
  ASSERT_TRUE(QTest::qWaitFor([&] { return titles().front() == TrayItem::notRunning; }, 5000));
  // What remains is a status that cannot be clicked, a separator and the offer to start the host.
  EXPECT_EQ(titles(), (QStringList{TrayItem::notRunning, "—", TrayItem::startHost}));
  EXPECT_FALSE(action(TrayItem::notRunning)->isEnabled());
  EXPECT_EQ(tray->item().icon().toolTip(), TrayItem::notRunning);

  // A new host listens on the same path and nothing tells the tray so: it has to try again by
  // itself, within the 5 seconds that accept() waits.
  host = std::make_unique<PlayedHost>(socket);
  ASSERT_TRUE(host->accept());
  host->sendLine(hostMenu("TavrinOS is starting…", true));
  EXPECT_TRUE(QTest::qWaitFor([&] { return titles().front() == "TavrinOS is starting…"; }, 5000));
}

}  // namespace
}  // namespace tavrin::tray
