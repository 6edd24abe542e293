#include "app/HostDelegate.h"

#include <algorithm>
#include <filesystem>

#include "app/HostWiring.h"
#include "basics/Log.h"
#include "basics/TavrinLoopback.h"
#include "basics/TavrinShared.h"
#include "guestupdate/GuestPayload.h"
#include "platform/Application.h"
#include "platform/ProcessInfo.h"
#include "platform/RunningApps.h"
#include "reset/ResetAlertBridge.h"
#include "reset/TavrinReset.h"

namespace tavrin {

HostDelegate::HostDelegate(std::shared_ptr<const Context> context)
    : context(std::move(context)), vm(std::make_shared<VMController>(this->context)), machine(machineOf(vm)) {
  HostWiring::wireController(*vm);
}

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

  // 5. A legacy disk runs only inside the cold transaction that upgrades it.
  if (TavrinShared::legacyBootstrapNeeded() && !TavrinShared::coldBootstrapToken()) {
    log("Legacy disk requires explicit cold upgrade in Tavrin.app");
    exitProcess(1);
  }

  // 6.
  log("Tavrin Host launched (pid " + std::to_string(self) + ")");

  // 7. The menu-bar item and its menu; the reset's dialogs show as the interface's alerts.
  TavrinReset::setPresenter(std::make_shared<ResetAlertBridge>());
  buildStatusItem();

  // 8. The item hides while the main app runs.
  std::weak_ptr<HostDelegate> weak = weak_from_this();
  try {
    appWatcher = RunningApps::Watcher::start(context->loop, [weak](const RunningApps::App& app, bool) {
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

  // 12. The bridges: user interface, setup, and the developer shell when its marker exists.
  std::weak_ptr<VMController> weakVM = vm;
  auto device = [weakVM]() -> std::shared_ptr<VirtioSocketDevice> {
    auto controller = weakVM.lock();
    return controller ? controller->socketDevice() : nullptr;
  };
  bridges.push_back(std::make_unique<LoopbackBridge>(context->loop, TavrinShared::uxPort,
                                                     TavrinShared::guestUXPort, device));
  bridges.push_back(std::make_unique<LoopbackBridge>(context->loop, TavrinShared::setupPort,
                                                     TavrinShared::guestSetupPort, device));
  if (TavrinShared::devShell())
    bridges.push_back(std::make_unique<LoopbackBridge>(context->loop, TavrinShared::devShellPort,
                                                       TavrinShared::guestDevShellPort, device));

  // 13. Claim the loopback ports; a port held elsewhere shows up at the start blocker.
  claimLoopback();

  // 14. The developer-shell bridge; its failure does not stop the launch.
  for (size_t i = 2; i < bridges.size(); ++i) bridges[i]->start();

  // 15. No guest starts unless the ports are ours.
  std::weak_ptr<HostDelegate> weakSelf = weak_from_this();
  vm->startBlocker = [weakSelf]() -> std::optional<std::string> {
    auto self = weakSelf.lock();
    return self ? self->claimLoopback() : std::nullopt;
  };

  // 16. The app's command notification.
  try {
    commandSocket =
        CommandSocket::start(context->loop, CommandSocket::defaultPath(), [weak](const std::string& word) {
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

std::optional<std::string> HostDelegate::claimLoopback() {
  const size_t count = std::min<size_t>(2, bridges.size());
  for (size_t i = 0; i < count; ++i)
    if (!bridges[i]->isBound()) bridges[i]->start();
  for (size_t i = 0; i < count; ++i) {
    auto& bridge = *bridges[i];
    if (bridge.isBound()) continue;
    vm->setLoopback(TavrinLoopback::taken);
    log("Tavrin port " + std::to_string(bridge.hostPort) +
        " is held by another program (another macOS user's Tavrin?): not starting TavrinOS");
    return TavrinLoopback::failure(bridge.hostPort, bridge.lastErrno());
  }
  vm->setLoopback(TavrinLoopback::bound);
  return std::nullopt;
}

bool HostDelegate::loopbackHeld() const {
  const size_t count = std::min<size_t>(2, bridges.size());
  for (size_t i = 0; i < count; ++i)
    if (!bridges[i]->isBound()) return false;
  return true;
}

}  // namespace tavrin
