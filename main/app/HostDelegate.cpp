#include "app/HostDelegate.h"

#include <algorithm>

#include "app/HostWiring.h"
#include "basics/Log.h"
#include "basics/TavrinLoopback.h"
#include "basics/TavrinShared.h"
#include "platform/Application.h"

namespace tavrin {

HostDelegate::HostDelegate(std::shared_ptr<const Context> context)
    : context(std::move(context)),
      vm(std::make_shared<VMController>(this->context)),
      osUpdates(std::make_shared<OSUpdates>(this->context->loop, updateMachineOf(vm),
                                            realUpdateSystem(this->context->work))),
      machine(machineOf(vm)) {
  osUpdates->http = this->context->http;
  osUpdates->alerts = this->context->alerts;
  HostWiring::wireController(*vm);
  vm->cutBridgedConnections = [connections = bridgedConnections] { connections->dropAll(); };
  HostWiring::wireOSUpdates(*osUpdates);
}

void HostDelegate::exitProcess(int status) {
  Application::exitProcess(status);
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
  if (bridges.size() < 2) return false;
  for (size_t i = 0; i < 2; ++i)
    if (!bridges[i]->isBound()) return false;
  return true;
}

}  // namespace tavrin
