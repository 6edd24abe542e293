#include "app/HostDelegate.h"

#include <filesystem>

#include "basics/Log.h"
#include "basics/TavrinShared.h"
#include "platform/Application.h"
#include "platform/ProcessInfo.h"
#include "platform/RunningApps.h"

namespace tavrin {

HostDelegate::HostDelegate() : machine(machineOf(vm)) {}

void HostDelegate::exitProcess(int status) {
  Application::exitProcess(status);
}

void HostDelegate::applicationDidFinishLaunching() {
  // 1. A write to a closed bridged socket must fail, not end the host.
  Application::ignoreBrokenPipe();

  // 2. The logs folder; without it lines still reach standard error.
  {
    std::error_code ec;
    std::filesystem::create_directories(TavrinShared::logsDir(), ec);
  }

  // 3. One host per user.
  const int self = ProcessInfo::pid();
  try {
    for (auto& app : RunningApps::running(TavrinShared::hostBundleID)) {
      if (app.pid != self) {
        log("another Tavrin Host is running; exiting");
        exitProcess(0);
      }
    }
    RunningApps::registerSelf(TavrinShared::hostBundleID);
  } catch (const std::exception& e) {
    log(std::string("running-applications registry unavailable: ") + e.what());
  }

  // 4. One owner per disk.
  try {
    diskOwnership.acquire();
  } catch (const std::exception& e) {
    log(e.what());
    exitProcess(1);
  }

  // 6.
  log("Tavrin Host launched (pid " + std::to_string(self) + ")");

  // 7. The menu-bar item and its menu.
  buildStatusItem();

  // 8. The item hides while the main app runs.
  std::weak_ptr<HostDelegate> weak = weak_from_this();
  try {
    appWatcher = RunningApps::Watcher::start([weak](const RunningApps::App& app, bool) {
      auto delegate = weak.lock();
      if (delegate && app.bundleID == TavrinShared::appBundleID) delegate->syncIconVisibility();
    });
  } catch (const std::exception& e) {
    log(std::string("cannot watch for Tavrin starting and quitting: ") + e.what());
  }

  // 9.
  syncIconVisibility();

  // 10. The menu follows the guest; a quit waiting for a stop begun elsewhere goes on.
  vm->onChange = [weak] {
    if (auto delegate = weak.lock()) delegate->machineChanged();
  };

  // 16. The app's command notification.
  try {
    commandSocket = CommandSocket::start(CommandSocket::defaultPath(), [weak](const std::string& word) {
      if (auto delegate = weak.lock()) delegate->command(word);
    });
  } catch (const std::exception& e) {
    log(std::string("cannot listen for Tavrin's commands: ") + e.what());
  }

  // 17.
  refresh();

  // 19. The guest starts with the host.
  vm->start();
}

}  // namespace tavrin
