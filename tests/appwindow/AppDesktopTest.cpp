// Tavrin, the main app, as a person meets it: the real bundled host and tavrin-tray on a real X
// server and a private session bus; "Open Tavrin" chosen in the tray's exported menu starts
// the app, whose window is found by its process and driven with xdotool.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <QElapsedTimer>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <set>

#include "DesktopFixture.h"
#include "protocol/CommandChannel.h"

namespace tavrin::tray::test {
namespace {

// The pids registered as the main app in a runtime folder: entries whose lock is held.
std::vector<int> registeredApps(const fs::path& runtime) {
  std::vector<int> out;
  std::error_code ec;
  const std::string prefix = "org.quorvantheon.tavrin.mvp@";
  for (auto& e : fs::directory_iterator(runtime / "tavrin-apps", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
      out.push_back(std::stoi(name.substr(prefix.size())));
    ::close(fd);
  }
  return out;
}

class AppDesktop : public DesktopFixture {
 protected:
  void SetUp() override {
    DesktopFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    installThemedIcon();
    // The app the host opens gets the host's environment: the desktop's.
    host->launch(desktopEnv());
    ASSERT_TRUE(host->waitForState("running")) << host->log();
    ASSERT_NO_FATAL_FAILURE(startTray());
  }

  void TearDown() override {
    for (int pid : apps()) ::kill(pid, SIGKILL);
    DesktopFixture::TearDown();
  }

  std::vector<int> apps() { return registeredApps(home->runtime()); }
  // A cold start of the instrumented app (QtWebEngine's helper included) once took over 20 s on
  // a loaded machine: the budget only bounds a failure, a start that works ends the wait.
  static constexpr int kStartMs = 60000;
  int waitForApp() {
    int pid = 0;
    (void)QTest::qWaitFor(
        [&] {
          auto a = apps();
          if (a.size() == 1) pid = a.front();
          return pid != 0;
        },
        kStartMs);
    return pid;
  }
  bool iconVisible() {
    return QJsonDocument::fromJson(QByteArray::fromStdString(readFile(home->path() / "data/host-icon.json")))
        .object()
        .value("iconVisible")
        .toBool(true);
  }
  // The visible window of pid and its title; empty when there is none.
  std::pair<std::string, std::string> windowOf(int pid) {
    const std::string id = lastWindowIn(xdo({"search", "--onlyvisible", "--pid", std::to_string(pid)}));
    if (id.empty()) return {};
    std::string title = xdo({"getwindowname", id});
    if (!title.empty()) title.pop_back();
    return {id, title};
  }
  bool waitForTitle(int pid, const std::string& title, int ms = kStartMs) {
    return QTest::qWaitFor([&] { return windowOf(pid).second == title; }, ms);
  }
  // The host's own menu action, as the tray's item sends it.
  void run(const std::string& action) {
    auto c = CommandChannel::Client::connect(host->commandSocket()).value();
    ASSERT_TRUE(c.sendLine(*CommandChannel::runLine(action)));
  }
};

TEST_F(AppDesktop, OpenTavrinShowsTheGuestsPageInOneWindowThatHidesTheItemWhileItRuns) {
  const int registrations = watcher.items.size();
  click(QStringLiteral("Open Tavrin"));
  const int pid = waitForApp();
  ASSERT_NE(pid, 0) << host->log();
  // Its window shows the guest's page, titled after it.
  ASSERT_TRUE(waitForTitle(pid, "TavrinOS — Tavrin")) << windowOf(pid).second;
  EXPECT_FALSE(iconVisible());
  const std::string id = windowOf(pid).first;
  // With the app's icon, for the window manager's title bar and task list.
  EXPECT_EQ(xdo({"-id", id, "_NET_WM_ICON"}, nullptr, "/usr/bin/xprop").rfind("_NET_WM_ICON(CARDINAL) = ", 0),
            0u);
  const fs::path shot = home->path() / "window.png";
  xdo({"windowraise", id});
  Child grab("/usr/bin/import", {"-window", id, shot.string()}, desktopEnv(), home->path() / "import.out");
  ASSERT_EQ(grab.waitExit(20), 0) << readFile(home->path() / "import.out");
  QImage image(QString::fromStdString(shot.string()));
  ASSERT_FALSE(image.isNull());
  std::set<QRgb> colours;
  for (int y = 0; y < image.height(); y += 4)
    for (int x = 0; x < image.width(); x += 4) colours.insert(image.pixel(x, y));
  EXPECT_GT(colours.size(), 8u) << "a blank window";

  // A second "Open Tavrin" and a second start of the program bring the same window forward.
  run("openTavrin");
  Child again(buildDir() / "Tavrin.app/Contents/MacOS/Tavrin", {}, desktopEnv(), home->path() / "again.out");
  EXPECT_EQ(again.waitExit(20), 0) << readFile(home->path() / "again.out");
  EXPECT_NE(readFile(home->path() / "again.out").find("Tavrin is already open"), std::string::npos);
  QTest::qWait(500);
  EXPECT_EQ(apps(), std::vector<int>{pid});

  // Restart from the app's own menu: the host's status page, then the page again.
  const double firstReady = host->status().value("readyAt").toDouble();
  bool sawStatusPage = false;
  for (int attempt = 0; attempt < 4 && !host->logHas("stopping TavrinOS"); ++attempt) {
    xdo({"windowfocus", "--sync", id});
    xdo({"key", "alt+t"});
    QTest::qWait(300);
    xdo({"key", "Return"});  // its first item, "Restart TavrinOS"
    (void)QTest::qWaitFor([&] { return host->logHas("stopping TavrinOS"); }, 3000);
  }
  ASSERT_TRUE(host->logHas("stopping TavrinOS")) << host->log();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const std::string title = windowOf(pid).second;
        sawStatusPage = sawStatusPage || title == "Tavrin";
        return sawStatusPage && title == "TavrinOS — Tavrin";
      },
      30000))
      << windowOf(pid).second;
  EXPECT_GT(host->status().value("readyAt").toDouble(), firstReady);

  // "Update TavrinOS Now…": the host's answer shows over the app's window, and the tray, whose
  // item is hidden, leaves it to the app.
  HostAlerts alerts(host->commandSocket());
  std::optional<CommandChannel::Alert> upToDate;
  // Keys sent to a window without a window manager are now and then lost: the menu is chosen
  // again only while the host has shown nothing.
  for (int attempt = 0; attempt < 4 && !upToDate; ++attempt) {
    xdo({"windowfocus", "--sync", id});
    xdo({"key", "alt+t"});
    QTest::qWait(300);
    xdo({"key", "Down", "Down", "Down", "Return"});
    upToDate = alerts.waitFor([](auto& a) { return a.message == "TavrinOS is up to date"; }, 5000);
  }
  ASSERT_TRUE(upToDate) << host->log();
  const auto shownBy = [&](qint64 owner) {
    return lastWindowIn(xdo({"search", "--all", "--onlyvisible", "--pid", std::to_string(owner), "--name",
                             "^TavrinOS is up to date$"}));
  };
  std::string dialog;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !(dialog = shownBy(pid)).empty(); }, 10000)) << trayLog();
  EXPECT_EQ(shownBy(tray->pid()), "") << "the tray shows it too";
  // Answered elsewhere (its keys are the alert window's own, tested with the tray): the host
  // closes it in the app.
  auto answer = CommandChannel::Client::connect(host->commandSocket()).value();
  ASSERT_TRUE(answer.sendLine(CommandChannel::answerLine(upToDate->id, 1000)));
  EXPECT_TRUE(alerts.waitClosed(upToDate->id, 5000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return shownBy(pid).empty(); }, 5000));

  // Reset asks first; Escape cancels and nothing is erased.
  std::string step1;
  for (int attempt = 0; attempt < 4 && step1.empty(); ++attempt) {
    xdo({"windowfocus", "--sync", id});
    xdo({"key", "alt+t"});
    QTest::qWait(300);
    xdo({"key", "Up", "Return"});  // the last item, "Reset TavrinOS…"
    step1 = window("Reset TavrinOS on this Mac?");
  }
  ASSERT_FALSE(step1.empty());
  xdo({"windowfocus", "--sync", step1});
  xdo({"key", "Escape"});
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return lastWindowIn(xdo({"search", "--onlyvisible", "--name", "^Reset TavrinOS on this Mac\\?$"}))
            .empty();
      },
      5000));
  EXPECT_TRUE(host->running());
  EXPECT_EQ(host->state(), "running");
  EXPECT_TRUE(fs::exists(home->path() / "data/os/disk.img"));
  EXPECT_FALSE(host->logHas("reset: stopping TavrinOS"));

  // SIGTERM: the app ends cleanly and the item comes back within 2 s.
  ::kill(pid, SIGTERM);
  QElapsedTimer since;
  since.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return iconVisible() && watcher.items.size() > registrations; }, 5000));
  EXPECT_LT(since.elapsed(), 2000);
  EXPECT_TRUE(apps().empty());

  // kill -9: the registry's lock goes with the process, and the item comes back as quickly.
  const int shown = watcher.items.size();
  run("openTavrin");
  const int second = waitForApp();
  ASSERT_NE(second, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !iconVisible(); }, 5000));
  ::kill(second, SIGKILL);
  since.restart();
  ASSERT_TRUE(QTest::qWaitFor([&] { return iconVisible() && watcher.items.size() > shown; }, 5000));
  EXPECT_LT(since.elapsed(), 2000);
  EXPECT_TRUE(host->running());
}

// "Open Tavrin" from a host without a display (a terminal's tavrinctl, a session without one):
// the app opens the page in a browser and ends, and the host's item never hides.
TEST(AppDesktopNoDisplay, TheAppOpensTheBrowserLeavesNothingRunningAndTheItemStays) {
  TempHome home;
  BundledHost host(home, home.path() / "data");
  ASSERT_TRUE(host.makeImage()) << readFile(home.path() / "make-image.out");
  writeFile(home.path() / "bin/xdg-open",
            "#!/bin/sh\necho \"$@\" >> \"" + (home.path() / "opened").string() + "\"\n");
  fs::permissions(home.path() / "bin/xdg-open", fs::perms::owner_all);
  host.launch({"PATH=" + (home.path() / "bin").string() + ":/usr/bin:/bin", "DISPLAY=", "WAYLAND_DISPLAY="});
  ASSERT_TRUE(host.waitForState("running")) << host.log();
  auto chooser = CommandChannel::Client::connect(host.commandSocket()).value();
  ASSERT_TRUE(chooser.sendLine(*CommandChannel::runLine("openTavrin")));
  bool hidden = false;
  ASSERT_TRUE(eventually(
      [&] {
        hidden = hidden || readFile(home.path() / "data/host-icon.json").find("\"iconVisible\":false") !=
                               std::string::npos;
        return readFile(home.path() / "opened") == "http://127.0.0.1:48023/\n";
      },
      10))
      << host.log();
  EXPECT_FALSE(hidden);
  EXPECT_TRUE(registeredApps(home.runtime()).empty());
  EXPECT_FALSE(fs::exists(home.runtime() / "tavrin-app.lock"));
  EXPECT_FALSE(host.logHas("could not open")) << host.log();
  EXPECT_EQ(host.ctl({"post", "quit"}), 0);
  EXPECT_EQ(host.waitExit(60), 0);
}

}  // namespace
}  // namespace tavrin::tray::test
