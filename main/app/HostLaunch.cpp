// The launch, as a list of named steps run in order. A guard that must end the launch
// ends the process.
#include <filesystem>
#include <string>

#include "app/HostDelegate.h"
#include "basics/Log.h"
#include "basics/TavrinShared.h"
#include "guestupdate/GuestPayload.h"
#include "platform/desktop/Application.h"
#include "platform/desktop/CommandSocket.h"
#include "platform/desktop/RunningApps.h"
#include "platform/foundation/ProcessInfo.h"
#include "reset/TavrinReset.h"

namespace tavrin {

const std::vector<HostDelegate::LaunchStep>& HostDelegate::launchSteps() {
  static const std::vector<LaunchStep> steps = {
      {"ignore broken pipes", &HostDelegate::ignoreBrokenPipes},
      {"logs folder", &HostDelegate::makeLogsFolder},
      {"one host per user", &HostDelegate::claimSingleHost},
      {"one owner per disk", &HostDelegate::claimDisk},
      {"legacy disk guard", &HostDelegate::guardLegacyDisk},
      {"launched line", &HostDelegate::logLaunched},
      {"status item", &HostDelegate::buildStatusItem},
      {"main app watch", &HostDelegate::watchMainApp},
      {"bridges", &HostDelegate::makeBridges},
      {"loopback claim", &HostDelegate::claimLoopbackAtLaunch},
      {"command socket", &HostDelegate::listenForCommands},
      {"menu", &HostDelegate::refresh},
      {"interrupted put-back", &HostDelegate::finishInterruptedRestore},
      {"guest start", &HostDelegate::startGuestAtLaunch},
      {"update scheduler", &HostDelegate::startUpdateScheduler},
      {"guest updates and lease recovery", &HostDelegate::startGuestUpdates},
  };
  return steps;
}

void HostDelegate::applicationDidFinishLaunching() {
  for (const auto& step : launchSteps()) (this->*step.run)();
}

// A write to a closed bridged socket must fail, not end the host.
void HostDelegate::ignoreBrokenPipes() {
  Application::ignoreBrokenPipe();
}

// Without it, lines still reach standard error.
void HostDelegate::makeLogsFolder() {
  std::error_code ec;
  std::filesystem::create_directories(TavrinShared::logsDir(), ec);
}

void HostDelegate::claimSingleHost() {
  const int self = ProcessInfo::pid();
  const std::string unavailable = "running-applications registry unavailable: ";
  auto hosts = RunningApps::running(TavrinShared::hostBundleID);
  if (!hosts) return log(unavailable + hosts.message());
  for (auto& app : *hosts) {
    if (app.pid != self) {
      log("another Tavrin Host is running; exiting");
      exitProcess(0);
    }
  }
  if (Status registered = RunningApps::registerSelf(TavrinShared::hostBundleID); !registered)
    log(unavailable + registered.message());
}

void HostDelegate::claimDisk() {
  if (Status owned = diskOwnership_.acquire(); !owned) {
    log(owned.message());
    exitProcess(1);
  }
}

// A legacy disk runs only inside the cold transaction that upgrades it.
void HostDelegate::guardLegacyDisk() {
  if (TavrinShared::legacyBootstrapNeeded() && !TavrinShared::coldBootstrapToken(*updateMemory_.payloads)) {
    log("Legacy disk requires explicit cold upgrade in Tavrin.app");
    exitProcess(1);
  }
}

void HostDelegate::logLaunched() {
  log("Tavrin Host launched (pid " + std::to_string(ProcessInfo::pid()) + ")");
}

// The item hides while the main app runs.
void HostDelegate::watchMainApp() {
  std::weak_ptr<HostDelegate> weak = weak_from_this();
  auto watcher = RunningApps::Watcher::start(context_->loop, [weak](const RunningApps::App& app, bool) {
    auto delegate = weak.lock();
    if (delegate && app.bundleID == TavrinShared::appBundleID) delegate->syncIconVisibility();
  });
  if (watcher)
    appWatcher_ = *watcher;
  else
    log("cannot watch for Tavrin starting and quitting: " + watcher.message());
  syncIconVisibility();
}

// User interface, setup, and the developer shell when its marker exists; bridges given at
// construction stand instead.
void HostDelegate::makeBridges() {
  if (!loopback_)
    loopback_ =
        std::make_unique<HostLoopback>(HostLoopback::make(context_->loop, vm_, bridgedConnections_), vm_);
}

// A port held elsewhere shows up at the start blocker; the developer-shell bridge's failure
// does not stop the launch.
void HostDelegate::claimLoopbackAtLaunch() {
  loopback_->startAll();
}

// The app's command words.
void HostDelegate::listenForCommands() {
  std::weak_ptr<HostDelegate> weak = weak_from_this();
  const std::string cannot = "cannot listen for Tavrin's commands: ";
  auto path = CommandSocket::defaultPath();
  if (!path) return log(cannot + path.message());
  auto socket = CommandSocket::start({context_->log, context_->loop, context_->alerts, context_->statusBar},
                                     *path, [weak](const std::string& word) {
                                       if (auto delegate = weak.lock()) delegate->command(word);
                                     });
  if (socket)
    commandSocket_ = *socket;
  else
    log(cannot + socket.message());
}

// A put-back that a quit or crash cut short is finished before the guest starts.
void HostDelegate::finishInterruptedRestore() {
  osUpdates_->prepareBoot();
}

void HostDelegate::startGuestAtLaunch() {
  vm_->start();
}

// It first resumes a run cut short.
void HostDelegate::startUpdateScheduler() {
  osUpdates_->start();
}

// The app's guest-update words are heard from now on, and a lease left recorded is released.
void HostDelegate::startGuestUpdates() {
  guestUpdates_->start();
}

}  // namespace tavrin
