#pragma once
// A desktop for the desktop suites: a real X server (Xvfb), a private session bus whose
// StatusNotifierWatcher and notification server the test plays, the real bundled host and
// tavrin-tray. The tray's menu is read and clicked over com.canonical.dbusmenu, windows are
// found and typed into with xdotool.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QObject>
#include <QTest>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include "TrayTestHome.h"
#include "protocol/CommandChannel.h"

namespace tavrin::tray::test {

namespace fs = std::filesystem;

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

bool onPath(const std::string& program);
// xdotool matches window names as regular expressions.
std::string regexQuoted(const std::string& text);

struct MenuEntry {
  int id = 0;
  QString label;
  bool enabled = true;
  bool separator = false;
};

// One com.canonical.dbusmenu layout node (ia{sv}av) and its children, in order.
void walk(const QDBusArgument& arg, std::vector<MenuEntry>& out, bool root);

class DesktopFixture : public ::testing::Test {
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
    // A display number no other X server of this machine holds. Two suites side by side can both
    // find a number free; the X server's lock settles it: ours holds the display only when the
    // lock names its pid, and one that lost the race has ended, so the next number is tried.
    for (display = 40 + ::getpid() % 400;; ++display) {
      const std::string n = std::to_string(display);
      if (fs::exists("/tmp/.X" + n + "-lock")) continue;
      xvfb = std::make_unique<Child>(
          "/usr/bin/Xvfb",
          std::vector<std::string>{":" + n, "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, home->env(),
          home->path() / "xvfb.log");
      auto ours = [&] {
        return fs::exists("/tmp/.X11-unix/X" + n) &&
               std::atoll(readFile("/tmp/.X" + n + "-lock").c_str()) == xvfb->pid();
      };
      ASSERT_TRUE(eventually([&] { return ours() || !xvfb->running(); }, 20))
          << readFile(home->path() / "xvfb.log");
      if (ours()) break;
      xvfb.reset();
    }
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
  // The last window id that xdotool search printed. Its output also carries X errors (a window
  // that went away mid-search): only a line of digits is a window.
  static std::string lastWindowIn(const std::string& output) {
    std::string id;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) id = line;
    return id;
  }
  // The X window whose title is name, once it is mapped; empty when none appears.
  std::string window(const std::string& name) {
    std::string id;
    const std::string pattern = "^" + regexQuoted(name) + "$";
    (void)QTest::qWaitFor(
        [&] {
          id = lastWindowIn(xdo({"search", "--onlyvisible", "--name", pattern}));
          return !id.empty();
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
  explicit HostAlerts(const fs::path& socket) : client_(CommandChannel::Client::connect(socket).value()) {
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
            if (!parsed) continue;
            if (auto* a = std::get_if<CommandChannel::Alert>(&*parsed); a && wanted(*a)) found = *a;
            if (auto* c = std::get_if<CommandChannel::Closed>(&*parsed)) closed.push_back(c->id);
            if (found) return true;
          }
          return false;
        },
        milliseconds);
    return found;
  }
  bool waitClosed(uint64_t id, int milliseconds = 20000) {
    return QTest::qWaitFor(
        [&] {
          while (auto line = client_.readLine(0.05)) {
            auto parsed = CommandChannel::parseHostLine(*line);
            if (parsed)
              if (auto* c = std::get_if<CommandChannel::Closed>(&*parsed)) closed.push_back(c->id);
          }
          return std::find(closed.begin(), closed.end(), id) != closed.end();
        },
        milliseconds);
  }
  std::vector<uint64_t> closed;

 private:
  CommandChannel::Client client_;
};

}  // namespace tavrin::tray::test
