/*
 * Binds the host's loopback ports and bridges each to a port in the guest over its virtio socket
 * device. The first two bridges are required: claim() binds them and tells the controller the
 * result, which held() later rechecks. Bridges after those are optional, and startAll() starts
 * them whatever the claim gave.
 */
#include "app/HostLoopback.h"

#include <algorithm>

#include "basics/Log.h"
#include "basics/TavrinLoopback.h"
#include "basics/TavrinShared.h"
#include "vm/VMController.h"

namespace tavrin {

HostLoopback::HostLoopback(Bridges bridges, std::weak_ptr<VMController> vm)
    : bridges_(std::move(bridges)), vm_(std::move(vm)) {}

HostLoopback::Bridges HostLoopback::make(const std::shared_ptr<RunLoop>& loop,
                                         const std::weak_ptr<VMController>& vm,
                                         const std::shared_ptr<BridgedConnections>& connections) {
  // Looked up on demand through a weak pointer, so bridges can be made before the guest has a
  // device and do not keep the controller alive.
  auto device = [vm]() -> std::shared_ptr<VirtioSocketDevice> {
    auto controller = vm.lock();
    return controller ? controller->socketDevice() : nullptr;
  };
  Bridges bridges;
  // Order matters: claim() and held() treat positions 0 and 1 as the required ports.
  bridges.push_back(std::make_shared<LoopbackBridge>(loop, TavrinShared::uxPort, TavrinShared::guestUXPort,
                                                     device, connections));
  bridges.push_back(std::make_shared<LoopbackBridge>(loop, TavrinShared::setupPort,
                                                     TavrinShared::guestSetupPort, device, connections));
  if (TavrinShared::devShell())
    bridges.push_back(std::make_shared<LoopbackBridge>(loop, TavrinShared::devShellPort,
                                                       TavrinShared::guestDevShellPort, device, connections));
  return bridges;
}

Status HostLoopback::claim() {
  const size_t count = std::min<size_t>(2, bridges_.size());
  // Bound bridges are skipped, so a repeated claim retries only what failed.
  for (size_t i = 0; i < count; ++i)
    if (!bridges_[i]->isBound()) bridges_[i]->start();
  auto vm = vm_.lock();
  for (size_t i = 0; i < count; ++i) {
    auto& bridge = *bridges_[i];
    if (bridge.isBound()) continue;
    if (vm) vm->setLoopback(TavrinLoopback::taken);
    log("Tavrin port " + std::to_string(bridge.hostPort) +
        " is held by another program (another macOS user's Tavrin?): not starting TavrinOS");
    // The first unbound port is reported; a bridge that did bind stays bound.
    return Status::error(TavrinLoopback::failure(bridge.hostPort, bridge.lastErrno()));
  }
  if (vm) vm->setLoopback(TavrinLoopback::bound);
  return Status::OK();
}

bool HostLoopback::held() const {
  if (bridges_.size() < 2) return false;
  for (size_t i = 0; i < 2; ++i)
    if (!bridges_[i]->isBound()) return false;
  return true;
}

void HostLoopback::startAll() {
  // A port held elsewhere is logged here and shows up again at the next start.
  (void)claim();
  for (size_t i = 2; i < bridges_.size(); ++i) bridges_[i]->start();
}

}  // namespace tavrin
