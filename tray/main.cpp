// tavrin-tray: Tavrin Host's menu-bar item on a Linux desktop. A client of the host's
// command socket, beside tavrinctl: the tray item and its menu, the host's alerts as
// windows and its notices as notifications. One per user session.
#include <fcntl.h>
#include <sys/file.h>

#include <QApplication>
#include <QFileInfo>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "AppIcon.h"
#include "HostStarter.h"
#include "QuitSignals.h"
#include "TrayApp.h"
#include "protocol/CommandChannel.h"
#include "protocol/CommandLine.h"
#include "protocol/RuntimeFolder.h"

using namespace tavrin;

namespace {

// Held for the life of the process: a second tray of this user finds it taken.
bool onlyTray() {
  auto runtime = runtimeFolder();
  if (!runtime) {
    std::fprintf(stderr, "tavrin-tray: %s\n", runtime.message().c_str());
    return false;
  }
  const std::filesystem::path lock = *runtime / "tavrin-tray.lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "tavrin-tray: another tavrin-tray already runs for this user\n");
    return false;
  }
  return true;  // the descriptor stays open until exit
}

const char* const kUsage =
    "usage: tavrin-tray          Tavrin Host's item in the panel's tray, its dialogs and notices\n"
    "       tavrin-tray --help | --version\n";

// Where Qt would find no display it aborts: say so in one line instead. An explicit platform
// (QT_QPA_PLATFORM, as for the offscreen one) is Qt's to check.
bool haveDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

// The X server or compositor named may still refuse: Qt's fatal message then becomes that
// one line too, and its hints about reinstalling are not shown.
void displayMessages(QtMsgType type, const QMessageLogContext&, const QString&) {
  if (type != QtFatalMsg) return;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x11 = std::getenv("DISPLAY");
  std::fprintf(stderr, "tavrin-tray: cannot open the display %s\n",
               wayland && *wayland ? wayland : (x11 && *x11 ? x11 : "Qt was told to use"));
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (auto answered = CommandLine::answerStandardOption(argv[1], "tavrin-tray", kUsage)) return *answered;
    const std::string arg = argv[1];
    return CommandLine::usageError(
        "tavrin-tray", (arg.rfind("-", 0) == 0 ? "unknown option " : "unknown word ") + arg, kUsage);
  }
  if (!haveDisplay()) {
    std::fprintf(
        stderr, "tavrin-tray: no display to show the tray on (neither DISPLAY nor WAYLAND_DISPLAY is set)\n");
    return 1;
  }
  if (!onlyTray()) return 0;
  QtMessageHandler qtMessages = qInstallMessageHandler(displayMessages);
  QApplication app(argc, argv);
  qInstallMessageHandler(qtMessages);
  // The panel shows the item's id and title (the application's name) where it lists items.
  app.setApplicationName(QStringLiteral("Tavrin"));
  app.setApplicationDisplayName(QStringLiteral("Tavrin"));
  app.setQuitOnLastWindowClosed(false);

  // The session's end (SIGTERM, SIGHUP) and Ctrl-C quit through the event loop.
  tray::QuitSignals quitSignals;
  if (!quitSignals.installed()) return 1;
  QObject::connect(&quitSignals, &tray::QuitSignals::received, &app, [] { QApplication::quit(); });

  auto socketPath = CommandChannel::socketPath();
  if (!socketPath) {
    std::fprintf(stderr, "tavrin-tray: %s\n", socketPath.message().c_str());
    return 1;
  }
  const std::filesystem::path socket = *socketPath;
  const QString self = QApplication::applicationFilePath();
  QString mark;
  if (auto host = tray::bundledHost(self))
    mark = QFileInfo(host->program).absolutePath() + QStringLiteral("/../Resources/tavrin-mark-purple.png");
  // The alerts' and notices' windows carry it.
  QApplication::setWindowIcon(tray::appIcon(mark));
  tray::TrayApp tray(socket, mark, self);
  return app.exec();
}
