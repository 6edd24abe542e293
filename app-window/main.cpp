// tavrin-app: Tavrin, the main app. One window that shows TavrinOS's user interface and the
// host's state, with the "TavrinOS" menu; registered as the running main app while its window
// exists, so the host hides its own item meanwhile. A client of the host's command socket.
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QProcess>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppWindow.h"
#include "Backup.h"
#include "HostAlerts.h"
#include "HostWatch.h"
#include "Launch.h"
#include "QuitSignals.h"
#include "SingleInstance.h"
#include "WebGuestPage.h"
#include "base/JsonFile.h"
#include "protocol/AppRegistry.h"
#include "protocol/CommandChannel.h"
#include "protocol/CommandLine.h"
#include "protocol/FilesFolderSetting.h"
#include "protocol/RuntimeFolder.h"

using namespace tavrin;
namespace fs = std::filesystem;

// In a sanitized build: QtWebEngine's own allocations (it frees some with a sized delete of
// another type) and what its libraries keep until exit are theirs, not the app's.
extern "C" const char* __asan_default_options() {
  return "new_delete_type_mismatch=0";
}
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6WebEngineCore\nleak:libfontconfig\nleak:libdbus-1\nleak:libglib-2.0\nleak:libxcb\n"
         "leak:libX11\nleak:libEGL\nleak:libGLX\nleak:libnss3\n";
}

namespace {

void say(const std::string& line) {
  std::fprintf(stderr, "tavrin-app: %s\n", line.c_str());
  std::fflush(stderr);
}

// Without a window the page opens in a browser; nothing of the app stays behind.
int browserInstead(const std::string& why) {
  if (app::openInBrowser(app::uxURL)) {
    say(why + ": opened " + app::uxURL + " in a web browser instead");
    return 0;
  }
  say(why + ", and no web browser could be started: open " + app::uxURL + " in one");
  return 1;
}

bool osInstalled(const fs::path& dataHome) {
  for (const char* f : {"manifest.json", "boot/vmlinux", "boot/initrd", "disk.img"})
    if (!fs::exists(dataHome / "os" / f)) return false;
  return true;
}

// The bundle that holds this program (…/Tavrin.app/Contents/MacOS/Tavrin), if it is one.
QString ownBundle() {
  QDir dir(QFileInfo(QCoreApplication::applicationFilePath()).absolutePath());
  if (dir.dirName() != QStringLiteral("MacOS") || !dir.cdUp() ||
      dir.dirName() != QStringLiteral("Contents") || !dir.cdUp())
    return {};
  return dir.absolutePath().endsWith(QStringLiteral(".app")) ? dir.absolutePath() : QString();
}

QIcon appIcon() {
  QIcon fallback(QStringLiteral(":/tavrin-app/icon.png"));
  return QIcon::fromTheme(QStringLiteral("org.quorvantheon.tavrin.mvp"), fallback);
}

// --help, --version and a usage error end the program here: its exit status.
std::optional<int> answeredCommandLine(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  app::Options options = app::parseOptions(args);
  switch (options.run) {
    case app::Options::Run::help:
      return *CommandLine::answerStandardOption("--help", "tavrin-app", app::usage());
    case app::Options::Run::version:
      return *CommandLine::answerStandardOption("--version", "tavrin-app", app::usage());
    case app::Options::Run::usageError:
      return CommandLine::usageError("tavrin-app", options.error, app::usage());
    case app::Options::Run::app:
      break;
  }
  return std::nullopt;
}

// This user's one window: its lock, or the exit status when another Tavrin has it (whose
// window is then brought forward).
std::optional<int> claimOnlyWindow(const fs::path& runtime, std::unique_ptr<app::SingleInstance>& only) {
  try {
    only = app::SingleInstance::claim(runtime);
  } catch (const std::exception& e) {
    say(e.what());
    return 1;
  }
  if (only) return std::nullopt;
  if (app::SingleInstance::askFirst(runtime, 2000)) {
    say("Tavrin is already open: its window was brought forward");
    return 0;
  }
  say("another Tavrin holds this user's lock but does not answer");
  return 1;
}

// The folder shared with TavrinOS as the user reads it (~/…), from the attached host's setting.
std::optional<std::string> filesFolder(const app::HostWatch& host) {
  auto folder = FilesFolderSetting::active(FilesFolderSetting::read(host.dataHome() / "files-folder.json"));
  if (!folder) return std::nullopt;
  return FilesFolderSetting::abbreviated(*folder, QDir::homePath().toStdString());
}

// reset-response.json of the attached host.
std::optional<app::ResetResponse> resetResponse(const app::HostWatch& host) {
  const nlohmann::json j = JsonFile::read(host.dataHome() / "reset-response.json").object;
  auto text = [&j](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto state = text("state");
  if (!state) return std::nullopt;
  auto at = j.find("at");
  return app::ResetResponse{*state, text("error").value_or(""),
                            at != j.end() && at->is_number() ? at->get<double>() : 0.0};
}

// What the window asks of the host and of this computer.
app::AppServices services(app::HostWatch& host) {
  app::AppServices services;
  auto post = [&host](const std::string& word, std::function<void(bool)> done) {
    host.post(word, std::move(done));
  };
  services.post = post;
  services.localTavrin = [&host] { return osInstalled(host.dataHome()); };
  services.filesFolder = [&host] { return filesFolder(host); };
  services.showLogs = [&host](QWidget* parent) {
    const QString logs = QString::fromStdString((host.dataHome() / "logs").string());
    if (QProcess::startDetached(QStringLiteral("xdg-open"), {logs})) return;
    QMessageBox::information(parent, QStringLiteral("Tavrin"),
                             QStringLiteral("The logs are in %1.").arg(logs));
  };
  services.backUp = [&host, post](QWidget* parent) {
    backup::run(parent, backup::Context{host.dataHome(), post});
  };
  services.now = [] { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000; };
  services.resetResponse = [&host] { return resetResponse(host); };
  services.trashApp = [] {
    const QString bundle = ownBundle();
    if (bundle.isEmpty() || bundle.contains(QStringLiteral("/.Trash/"))) return;
    if (!QFile::moveToTrash(bundle)) say("could not move " + bundle.toStdString() + " to the Trash");
  };
  return services;
}

// The window's life: the host's state and dialogs over it, a second start's request, the
// session's signals, and its end, which is the app's.
void wire(app::AppWindow& window, app::HostWatch& host, tray::HostAlerts& alerts,
          std::unique_ptr<app::SingleInstance>& only, tray::QuitSignals& quitSignals, QApplication& qt) {
  alerts.setParentWindow(&window);
  QObject::connect(&host, &app::HostWatch::changed, &window, &app::AppWindow::setHostView);
  QObject::connect(&host, &app::HostWatch::hostGone, &window, &app::AppWindow::hostGone);
  QObject::connect(only.get(), &app::SingleInstance::raiseRequested, &window, &app::AppWindow::bringForward);
  QObject::connect(&window, &app::AppWindow::guestUnusable, &window, [&window](const QString& why) {
    browserInstead("Tavrin cannot show TavrinOS here (" + why.toStdString() + ")");
    window.close();
  });
  // The window's end is the app's: it leaves the registry and gives up its lock at once, so
  // the host shows its item and a new start opens a new window while this process winds down.
  QObject::connect(&window, &app::AppWindow::closing, &qt, [&only] {
    AppRegistry::unregisterSelf(AppRegistry::appBundleID);
    only.reset();
    QCoreApplication::quit();
  });
  QObject::connect(&quitSignals, &tray::QuitSignals::received, &window, [&window] { window.close(); });
}

// The window, from Qt's start to its end.
int runWindow(const fs::path& runtime, std::unique_ptr<app::SingleInstance>& only, char** argv) {
  if (app::needsNoSandbox()) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // Qt's own options (-platform and the like) are not the app's: none are passed on.
  int qtArgc = 1;
  QApplication qt(qtArgc, argv);
  qt.setApplicationName(QStringLiteral("tavrin-app"));
  qt.setApplicationDisplayName(QStringLiteral("Tavrin"));
  qt.setDesktopFileName(QStringLiteral("org.quorvantheon.tavrin.mvp"));
  qt.setWindowIcon(appIcon());
  if (!only->listen()) say("cannot listen for a second start; it will not find this window");
  tray::QuitSignals quitSignals;
  if (!quitSignals.installed()) return 1;

  tray::setLogName(QStringLiteral("tavrin-app"));
  app::HostWatch host(CommandChannel::socketPathIn(runtime));
  // The web engine starts once the window is up: the host's status shows at once.
  app::AppWindow window([] { return new app::WebGuestPage; }, services(host));
  // The host's own dialogs (an update's question, …) over the window: the tray leaves them to
  // the app while it runs.
  tray::HostAlerts alerts(host.link());
  wire(window, host, alerts, only, quitSignals, qt);

  window.setHostView(host.view());
  window.show();
  if (Status registered = AppRegistry::registerSelf(AppRegistry::appBundleID); !registered)
    say("cannot register as the running Tavrin: " + registered.message());
  return qt.exec();
}

}  // namespace

int main(int argc, char** argv) {
  if (auto answered = answeredCommandLine(argc, argv)) return *answered;
  auto runtimeDir = runtimeFolder();
  if (!runtimeDir) {
    say(runtimeDir.message());
    return 1;
  }
  const fs::path runtime = *runtimeDir;
  if (auto why = app::noDisplay()) return browserInstead(*why);
  if (auto why = app::noWebEngine()) return browserInstead(*why);
  std::unique_ptr<app::SingleInstance> only;
  if (auto ended = claimOnlyWindow(runtime, only)) return *ended;
  return runWindow(runtime, only, argv);
}
