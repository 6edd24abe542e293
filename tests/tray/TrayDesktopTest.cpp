// tavrin-tray as a person meets it: the real program on a real X server (Xvfb) and a private
// session bus whose StatusNotifierWatcher the test plays, against the real bundled host. The
// menu is read and clicked over com.canonical.dbusmenu, the dialogs found and typed into with
// xdotool, and what the host did is read from its own files and socket.
#include <QElapsedTimer>
#include <chrono>
#include <cstdio>

#include "DesktopFixture.h"

namespace tavrin::tray::test {
namespace {

using TrayDesktop = DesktopFixture;

TEST_F(TrayDesktop, TheMenuRestartsTheResetDialogsCancelAndTheTrayFollowsTheHost) {
  installThemedIcon();
  ASSERT_TRUE(host->launchAndWaitRunning()) << host->log();
  ASSERT_NO_FATAL_FAILURE(startTray());

  // The host's menu, its status line first and disabled.
  ASSERT_TRUE(waitForStatus([](const QString& s) { return s.startsWith("Tavrin is running"); })) << trayLog();
  // The item as the panel names and draws it: the app's name, and the installed icon by its name.
  EXPECT_EQ(itemProperty(QStringLiteral("Id")).toString(), "Tavrin");
  EXPECT_EQ(itemProperty(QStringLiteral("Title")).toString(), "Tavrin");
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return itemProperty(QStringLiteral("IconName")).toString() == "org.quorvantheon.tavrin.mvp"; },
      5000))
      << itemProperty(QStringLiteral("IconName")).toString().toStdString();
  auto entries = menu();
  EXPECT_FALSE(entries.front().enabled);
  auto find = [&](const QString& label) {
    for (auto& e : entries)
      if (e.label == label) return std::optional<MenuEntry>(e);
    return std::optional<MenuEntry>();
  };
  // Every item of the host's own menu, with its enabled state.
  auto own = CommandChannel::Client::connect(host->commandSocket()).value();
  own.sendLine(CommandChannel::menuLine);
  std::optional<CommandChannel::Menu> hostMenu;
  while (!hostMenu)
    if (auto line = own.readLine(10)) {
      if (auto parsed = CommandChannel::parseHostLine(*line); parsed)
        if (auto* m = std::get_if<CommandChannel::Menu>(&*parsed)) hostMenu = *m;
    } else {
      FAIL() << "the host did not send its menu";
    }
  ASSERT_EQ(entries.size(), hostMenu->items.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].separator, hostMenu->items[i].separator) << i;
    if (entries[i].separator) continue;
    EXPECT_EQ(entries[i].label.toStdString(), hostMenu->items[i].title) << i;
    EXPECT_EQ(entries[i].enabled, hostMenu->items[i].enabled) << hostMenu->items[i].title;
  }
  for (const char* label : {"Restart TavrinOS", "Reset TavrinOS…", "Update TavrinOS Now…"})
    ASSERT_TRUE(find(label)) << label;
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](auto& e) { return e.separator; }));

  // "Show Logs" where no file browser can open them: the host's notice, as a desktop notification.
  click(QStringLiteral("Show Logs"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !notifications.summaries.isEmpty(); }, 20000)) << trayLog();
  EXPECT_EQ(notifications.summaries.front(), "Tavrin couldn't open the logs folder here.");
  EXPECT_TRUE(notifications.bodies.front().startsWith("The logs are in "));
  EXPECT_EQ(notifications.icons.front(), "org.quorvantheon.tavrin.mvp");

  // "Restart TavrinOS": the guest goes down and comes back, and the tray's status line with it.
  const double firstReady = host->status().value("readyAt").toDouble();
  auto follower = CommandChannel::Client::connect(host->commandSocket()).value();
  follower.sendLine(CommandChannel::watchLine);
  click(QStringLiteral("Restart TavrinOS"));
  // From the host's "running" line to the tray's menu showing it.
  std::string hostStatus;
  bool wentDown = false;
  QElapsedTimer sinceHost;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        while (auto line = follower.readLine(0)) {
          auto parsed = CommandChannel::parseHostLine(*line);
          auto* m = parsed ? std::get_if<CommandChannel::Menu>(&*parsed) : nullptr;
          if (!m) continue;
          const bool running = m->status.rfind("Tavrin is running", 0) == 0;
          wentDown = wentDown || !running;
          if (wentDown && running && !sinceHost.isValid()) {
            hostStatus = m->status;
            sinceHost.start();
          }
        }
        return sinceHost.isValid() && statusLine().toStdString() == hostStatus;
      },
      60000));
  const qint64 followMs = sinceHost.elapsed();
  std::printf("the tray's menu followed the host's status line in %lld ms\n",
              static_cast<long long>(followMs));
  EXPECT_LT(followMs, 500);
  EXPECT_TRUE(host->logHas("stopping TavrinOS")) << host->log();
  EXPECT_GT(host->status().value("readyAt").toDouble(), firstReady);
  EXPECT_EQ(host->state(), "running");

  // "Reset TavrinOS…": two real windows; the checkbox and "Continue…", then the word.
  HostAlerts alerts(host->commandSocket());
  click(QStringLiteral("Reset TavrinOS…"));
  const std::string first = window("Reset TavrinOS on this Mac?");
  ASSERT_FALSE(first.empty()) << trayLog();
  auto step1 = alerts.waitFor([](auto& a) { return a.message == "Reset TavrinOS on this Mac?"; });
  ASSERT_TRUE(step1);
  // The dialog carries the app's icon, for the window manager's title bar and task list.
  std::string windowIcon;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        windowIcon = xdo({"-id", first, "_NET_WM_ICON"}, nullptr, "/usr/bin/xprop");
        return windowIcon.rfind("_NET_WM_ICON(CARDINAL) = ", 0) == 0;
      },
      5000))
      << windowIcon.substr(0, 300);
  xdo({"windowfocus", "--sync", first});
  xdo({"key", "space"});  // the checkbox has the focus first
  ASSERT_TRUE(alerts.waitFor([&](auto& a) { return a.id == step1->id && a.checkbox && a.checkbox->on; }));
  xdo({"key", "Tab", "Tab", "space"});  // past "Cancel" to "Continue…"
  const std::string second = window("Type RESET to erase TavrinOS");
  ASSERT_FALSE(second.empty()) << trayLog();
  auto step2 = alerts.waitFor([](auto& a) { return a.message == "Type RESET to erase TavrinOS"; });
  ASSERT_TRUE(step2);
  EXPECT_NE(step2->text.find("then moves to the Trash"), std::string::npos) << step2->text;
  ASSERT_EQ(step2->buttons.size(), 2u);
  EXPECT_FALSE(step2->buttons[1].enabled);
  // Keys sent to a window that has only just been mapped are now and then lost on the way
  // (no window manager hands the focus over): what an attempt left is cleared and typed again.
  std::optional<CommandChannel::Alert> typed;
  for (int attempt = 0; attempt < 4 && !typed; ++attempt) {
    xdo({"windowfocus", "--sync", second});
    xdo({"key", "ctrl+a", "BackSpace"});
    xdo({"type", "--delay", "20", "RESET"});
    typed = alerts.waitFor([&](auto& a) { return a.id == step2->id && a.buttons[1].enabled; }, 5000);
  }
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->field->text, "RESET");
  // Return cancels, even with the word typed.
  xdo({"key", "Return"});
  ASSERT_TRUE(alerts.waitClosed(step2->id));
  EXPECT_TRUE(host->running());
  EXPECT_TRUE(fs::exists(home->path() / "data/os/disk.img"));
  EXPECT_FALSE(host->logHas("reset: stopping TavrinOS"));
  EXPECT_TRUE(
      lastWindowIn(xdo({"search", "--onlyvisible", "--name", "^Type RESET to erase TavrinOS$"})).empty());
  EXPECT_TRUE(lastWindowIn(xdo({"search", "--onlyvisible", "--name",
                                "^" + regexQuoted("Reset TavrinOS on this Mac?") + "$"}))
                  .empty());

  // The host quits: the tray says so and offers to start it; a new host is attached again.
  ASSERT_EQ(host->ctl({"post", "quit"}), 0);
  ASSERT_TRUE(host->waitExit(120));
  ASSERT_TRUE(waitForStatus([](const QString& s) { return s == "Tavrin Host is not running"; })) << trayLog();
  entries = menu();
  ASSERT_TRUE(find("Start Tavrin Host"));
  host->launch();
  ASSERT_TRUE(eventually([&] { return fs::exists(host->commandSocket()); }, 30));
  QElapsedTimer sinceSocket;
  sinceSocket.start();
  ASSERT_TRUE(
      waitForStatus([](const QString& s) { return s != "Tavrin Host is not running" && !s.isEmpty(); }));
  EXPECT_LT(sinceSocket.elapsed(), 2000);
  EXPECT_TRUE(host->waitForState("running", 60));
  EXPECT_TRUE(tray->running());
}

TEST_F(TrayDesktop, ASecondTrayEndsAtOnceAndTheTrayEndsWithTheSession) {
  ASSERT_NO_FATAL_FAILURE(startTray());
  // No themed icon is installed: the item is named all the same and sends its pixmaps.
  EXPECT_EQ(itemProperty(QStringLiteral("Id")).toString(), "Tavrin");
  EXPECT_EQ(itemProperty(QStringLiteral("Title")).toString(), "Tavrin");
  EXPECT_EQ(itemProperty(QStringLiteral("IconName")).toString(), "");
  EXPECT_GT(iconPixmaps(), 0);
  Child second(binDir() / "tavrin-tray", {}, desktopEnv(), home->path() / "second.log");
  ASSERT_EQ(second.waitExit(20), 0);
  EXPECT_NE(readFile(home->path() / "second.log").find("another tavrin-tray already runs"),
            std::string::npos);
  // No host: it says so.
  EXPECT_TRUE(waitForStatus([](const QString& s) { return s == "Tavrin Host is not running"; }));
  tray->signal(SIGTERM);
  EXPECT_EQ(tray->waitExit(20), 0);
}

}  // namespace
}  // namespace tavrin::tray::test
