#include "app/HostDelegate.h"

#include <filesystem>

#include "basics/Log.h"
#include "basics/TavrinShared.h"
#include "platform/Application.h"
#include "platform/ProcessInfo.h"
#include "platform/RunningApps.h"

namespace tavrin {

HostDelegate::HostDelegate() = default;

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

  // 19. The guest starts with the host.
  vm->start();
}

void HostDelegate::requestTermination() {
  exitProcess(0);
}

}  // namespace tavrin
