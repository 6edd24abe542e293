// tavrin-tray as a person meets it: the real program on a real X server (Xvfb) and a private
// session bus whose StatusNotifierWatcher the test plays, against the real bundled host. The
// menu is read and clicked over com.canonical.dbusmenu, the dialogs found and typed into with
// xdotool, and what the host did is read from its own files and socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QObject>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "TrayTestHome.h"
#include "protocol/CommandChannel.h"

namespace tavrin::tray::test {

// The panel's side of the StatusNotifierItem protocol: items register here.
class Watcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
 public:
  QStringList registeredItems() const { return items; }
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  QStringList items;  // "service path"

 public slots:
  void RegisterStatusNotifierItem(const QString& serviceOrPath, const QDBusMessage& message) {
    // Some items name their object path and leave the service to the sender.
    if (serviceOrPath.startsWith('/'))
      items << message.service() + ' ' + serviceOrPath;
    else
      items << serviceOrPath + QStringLiteral(" /StatusNotifierItem");
    emit StatusNotifierItemRegistered(serviceOrPath);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 signals:
  void StatusNotifierItemRegistered(const QString& service);
  void StatusNotifierItemUnregistered(const QString& service);
  void StatusNotifierHostRegistered();
};

// The desktop's notification server: it only keeps what it was asked to show.
class NotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  QStringList summaries, bodies, icons;

 public slots:
  uint Notify(const QString&, uint, const QString& icon, const QString& summary, const QString& body,
              const QStringList&, const QVariantMap&, int) {
    icons << icon;
    summaries << summary;
    bodies << body;
    return static_cast<uint>(summaries.size());
  }
  QStringList GetCapabilities() { return {QStringLiteral("body")}; }
};

namespace {

namespace fs = std::filesystem;

bool onPath(const std::string& program) {
  return ::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// xdotool matches window names as regular expressions.
std::string regexQuoted(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c)) out += '\\';
    out += c;
  }
  return out;
}

struct MenuEntry {
  int id = 0;
  QString label;
  bool enabled = true;
  bool separator = false;
};

// One com.canonical.dbusmenu layout node (ia{sv}av) and its children, in order.
void walk(const QDBusArgument& arg, std::vector<MenuEntry>& out, bool root) {
  int id = 0;
  QVariantMap props;
  arg.beginStructure();
  arg >> id >> props;
  if (!root)
    out.push_back({id, props.value(QStringLiteral("label")).toString(),
                   props.value(QStringLiteral("enabled"), true).toBool(),
                   props.value(QStringLiteral("type")).toString() == QStringLiteral("separator")});
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    walk(child.variant().value<QDBusArgument>(), out, false);
  }
  arg.endArray();
  arg.endStructure();
}

class TrayDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    home = std::make_unique<TempHome>();
    for (const char* tool : {"Xvfb", "dbus-daemon", "xdotool", "xprop"})
      if (!onPath(tool)) GTEST_SKIP() << tool << " is not installed, so there is no desktop to test on";
    // The desktop's data folders as a bare desktop has them: the hicolor theme, with no icon.
    const fs::path hicolor = "/usr/share/icons/hicolor/index.theme";
    if (!fs::exists(hicolor))
      GTEST_SKIP() << "hicolor-icon-theme is not installed, so there is no icon theme";
    fs::create_directories(home->path() / "system-data/icons/hicolor");
    fs::copy_file(hicolor, home->path() / "system-data/icons/hicolor/index.theme");
    host = std::make_unique<BundledHost>(*home, home->path() / "data");
    ASSERT_TRUE(host->makeImage()) << readFile(home->path() / "make-image.out");
    writeFile(home->path() / "lsan.supp", "leak:libfontconfig\nleak:libdbus-1\nleak:libxcb\nleak:libX11\n");
    // A display number no other X server of this machine holds.
    for (display = 40 + ::getpid() % 400; fs::exists("/tmp/.X" + std::to_string(display) + "-lock");
         ++display) {
    }
    xvfb = std::make_unique<Child>("/usr/bin/Xvfb",
                                   std::vector<std::string>{":" + std::to_string(display), "-screen", "0",
                                                            "1280x800x24", "-nolisten", "tcp"},
                                   home->env(), home->path() / "xvfb.log");
    ASSERT_TRUE(eventually([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(display)); }, 20));
    busAddress = "unix:path=" + (home->path() / "bus").string();
    dbus = std::make_unique<Child>(
        "/usr/bin/dbus-daemon",
        std::vector<std::string>{"--session", "--nofork", "--nopidfile", "--address=" + busAddress},
        home->env(), home->path() / "dbus.log");
    ASSERT_TRUE(eventually([&] { return fs::exists(home->path() / "bus"); }, 20));
    // A connection name of its own: Qt keeps a name's connection until the process ends.
    static int connections = 0;
    busName = QStringLiteral("tray-test-%1-%2").arg(::getpid()).arg(++connections);
    bus = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QString::fromStdString(busAddress), busName));
    ASSERT_TRUE(bus->isConnected()) << bus->lastError().message().toStdString();
    ASSERT_TRUE(bus->registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
    ASSERT_TRUE(bus->registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                                    QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties |
                                        QDBusConnection::ExportAllSignals));
    ASSERT_TRUE(bus->registerService(QStringLiteral("org.freedesktop.Notifications")));
    ASSERT_TRUE(bus->registerObject(QStringLiteral("/org/freedesktop/Notifications"), &notifications,
                                    QDBusConnection::ExportAllSlots));
  }

  void TearDown() override {
    tray.reset();
    host.reset();
    if (bus) {
      bus.reset();
      QDBusConnection::disconnectFromBus(busName);
    }
    dbus.reset();
    xvfb.reset();
    home.reset();
  }

  std::vector<std::string> desktopEnv() const {
    auto env = home->env();
    env.insert(env.end(), {"DISPLAY=:" + std::to_string(display), "DBUS_SESSION_BUS_ADDRESS=" + busAddress,
                           "QT_QPA_PLATFORM=xcb", "XDG_CURRENT_DESKTOP=",
                           // Icons only where the test installs them, never the machine's own.
                           "XDG_DATA_DIRS=" + (home->path() / "system-data").string(),
                           // What the X, font and D-Bus libraries keep until exit is theirs, not the tray's.
                           "LSAN_OPTIONS=suppressions=" + (home->path() / "lsan.supp").string()});
    return env;
  }

  void startTray() {
    tray = std::make_unique<Child>(binDir() / "tavrin-tray", std::vector<std::string>{}, desktopEnv(),
                                   home->path() / "tray.log");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !watcher.items.isEmpty(); }, 20000)) << trayLog();
    const QStringList parts = watcher.items.front().split(' ');
    itemService = parts[0];
    QDBusMessage get = QDBusMessage::createMethodCall(
        itemService, parts[1], QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
    QDBusMessage reply = bus->call(get, QDBus::Block, 5000);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    menuPath = reply.arguments().at(0).value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
    ASSERT_FALSE(menuPath.isEmpty());
  }

  std::string trayLog() { return readFile(home->path() / "tray.log"); }

  // What `cmake --install` puts under a prefix's share/icons, installed for this user.
  void installThemedIcon() {
    fs::create_directories(home->path() / ".local/share/icons");
    fs::copy(fs::path(TAVRIN_SOURCE_DIR) / "packaging/icons/hicolor",
             home->path() / ".local/share/icons/hicolor", fs::copy_options::recursive);
  }
  // One property of the tray's StatusNotifierItem, as the panel reads it.
  QVariant itemProperty(const QString& name) {
    const QStringList parts = watcher.items.front().split(' ');
    QDBusMessage get = QDBusMessage::createMethodCall(
        parts[0], parts[1], QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierItem") << name;
    QDBusMessage reply = bus->call(get, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage) return {};
    return reply.arguments().at(0).value<QDBusVariant>().variant();
  }
  // How many images IconPixmap (a(iiay)) holds.
  int iconPixmaps() {
    const QDBusArgument arg = itemProperty(QStringLiteral("IconPixmap")).value<QDBusArgument>();
    int count = 0;
    arg.beginArray();
    while (!arg.atEnd()) {
      int width = 0, height = 0;
      QByteArray pixels;
      arg.beginStructure();
      arg >> width >> height >> pixels;
      arg.endStructure();
      if (width > 0 && height > 0 && pixels.size() == width * height * 4) ++count;
    }
    arg.endArray();
    return count;
  }

  std::vector<MenuEntry> menu() {
    QDBusMessage call = QDBusMessage::createMethodCall(
        itemService, menuPath, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetLayout"));
    call << 0 << -1 << QStringList();
    QDBusMessage reply = bus->call(call, QDBus::Block, 5000);
    std::vector<MenuEntry> entries;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return entries;
    walk(reply.arguments().at(1).value<QDBusArgument>(), entries, true);
    return entries;
  }
  QString statusLine() {
    auto m = menu();
    return m.empty() ? QString() : m.front().label;
  }
  bool waitForStatus(const std::function<bool(const QString&)>& wanted, int ms = 20000) {
    return QTest::qWaitFor([&] { return wanted(statusLine()); }, ms);
  }
  void click(const QString& label) {
    for (const auto& e : menu()) {
      if (e.label != label) continue;
      QDBusMessage event = QDBusMessage::createMethodCall(
          itemService, menuPath, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"));
      event << e.id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(QVariant(QString())))
            << uint(0);
      QDBusMessage reply = bus->call(event, QDBus::Block, 5000);
      ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
      return;
    }
    FAIL() << "no menu item " << label.toStdString();
  }

  // xdotool (or another X client) with args on the test's display; its output.
  std::string xdo(const std::vector<std::string>& args, int* status = nullptr,
                  const char* program = "/usr/bin/xdotool") {
    const fs::path out = home->path() / "xdotool.out";
    fs::remove(out);
    Child x(program, args, desktopEnv(), out);
    int s = x.waitExit(20).value_or(-100);
    if (status) *status = s;
    return readFile(out);
  }
  // The X window whose title is name, once it is mapped; empty when none appears.
  std::string window(const std::string& name) {
    std::string id;
    const std::string pattern = "^" + regexQuoted(name) + "$";
    (void)QTest::qWaitFor(
        [&] {
          std::string found = xdo({"search", "--onlyvisible", "--name", pattern});
          if (found.empty()) return false;
          found.pop_back();
          id = found.substr(found.rfind('\n') + 1);
          return true;
        },
        20000);
    return id;
  }

  int display = 0;
  std::string busAddress;
  QString busName;
  std::unique_ptr<TempHome> home;
  std::unique_ptr<BundledHost> host;
  std::unique_ptr<Child> xvfb, dbus, tray;
  std::unique_ptr<QDBusConnection> bus;
  Watcher watcher;
  NotificationServer notifications;
  QString itemService, menuPath;
};

// The host's alerts as a second watcher sees them, to check what the person's keys did there.
class HostAlerts {
 public:
  explicit HostAlerts(const fs::path& socket) : client_(socket) {
    client_.sendLine(CommandChannel::watchLine);
  }
  // Waits for an alert line that satisfies wanted.
  std::optional<CommandChannel::Alert> waitFor(
      const std::function<bool(const CommandChannel::Alert&)>& wanted, int milliseconds = 20000) {
    std::optional<CommandChannel::Alert> found;
    (void)QTest::qWaitFor(
        [&] {
          while (auto line = client_.readLine(0.05)) {
            auto parsed = CommandChannel::parseHostLine(*line);
            if (!parsed.message) continue;
            if (auto* a = std::get_if<CommandChannel::Alert>(&*parsed.message); a && wanted(*a)) found = *a;
            if (auto* c = std::get_if<CommandChannel::Closed>(&*parsed.message)) closed.push_back(c->id);
            if (found) return true;
          }
          return false;
        },
        milliseconds);
    return found;
  }
  bool waitClosed(uint64_t id) {
    return QTest::qWaitFor(
        [&] {
          while (auto line = client_.readLine(0.05)) {
            auto parsed = CommandChannel::parseHostLine(*line);
            if (parsed.message)
              if (auto* c = std::get_if<CommandChannel::Closed>(&*parsed.message)) closed.push_back(c->id);
          }
          return std::find(closed.begin(), closed.end(), id) != closed.end();
        },
        20000);
  }
  std::vector<uint64_t> closed;

 private:
  CommandChannel::Client client_;
};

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
  CommandChannel::Client own(host->commandSocket());
  own.sendLine(CommandChannel::menuLine);
  std::optional<CommandChannel::Menu> hostMenu;
  while (!hostMenu)
    if (auto line = own.readLine(10)) {
      if (auto parsed = CommandChannel::parseHostLine(*line); parsed.message)
        if (auto* m = std::get_if<CommandChannel::Menu>(&*parsed.message)) hostMenu = *m;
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
  CommandChannel::Client follower(host->commandSocket());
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
          auto* m = parsed.message ? std::get_if<CommandChannel::Menu>(&*parsed.message) : nullptr;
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
  EXPECT_TRUE(xdo({"search", "--onlyvisible", "--name", "^Type RESET to erase TavrinOS$"}).empty());
  EXPECT_TRUE(
      xdo({"search", "--onlyvisible", "--name", "^" + regexQuoted("Reset TavrinOS on this Mac?") + "$"})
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

#include "TrayDesktopTest.moc"
