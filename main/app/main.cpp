// Tavrin Host: no window; the host runs its main loop until it quits. Which implementation
// stands behind each platform service is chosen here, once, and handed down in the Context.
#include <memory>
#include <string>

#include "app/HostDelegate.h"
#include "basics/Log.h"
#include "basics/TavrinShared.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/Context.h"
#include "platform/HostError.h"
#include "platform/LogSink.h"
#include "platform/ProcessInfo.h"
#include "platform/RealRunLoop.h"
#include "platform/UserDefaults.h"
#include "platform/Workspace.h"
#include "platform/qemu/QemuMachine.h"
#include "platform/simulated/SimulatedMachine.h"

namespace {

using namespace tavrin;

// The backend named by the host's user default "MachineBackend", read at each boot:
// "simulated" (the default) or "qemu". An unknown name fails the boot with its reason.
VirtualMachineFactory machineBackend(std::shared_ptr<RunLoop> loop) {
  return [loop](const VirtualMachineConfiguration& configuration) -> std::shared_ptr<VirtualMachine> {
    std::string backend = UserDefaults::string(TavrinShared::hostBundleID, "MachineBackend").value_or("");
    if (backend.empty() || backend == "simulated")
      return std::make_shared<SimulatedMachine>(configuration, loop);
    if (backend == "qemu") return std::make_shared<QemuMachine>(configuration, loop);
    throw TavrinError("Unknown virtual machine backend \"" + backend + "\".");
  };
}

}  // namespace

int main(int argc, char** argv) {
  Application::blockTerminationSignals();
  ProcessInfo::setArguments(argc, argv);
  // The platform layer's messages become host log lines.
  LogSink::install(&log);
  auto loop = std::make_shared<RealRunLoop>();
  auto context = std::make_shared<Context>();
  context->loop = loop;
  context->alerts = std::make_shared<Alerts>(loop);
  context->statusBar = std::make_shared<StatusBar>();
  context->http = makeCurlHttpClient();
  context->makeMachine = machineBackend(loop);
  context->bundle = Bundle::mainBundlePath();
  context->open = [loop](const std::string& target, std::function<void()> failed) {
    return Workspace::open(loop, target, std::move(failed));
  };
  static std::shared_ptr<HostDelegate> delegate = std::make_shared<HostDelegate>(context);
  std::weak_ptr<HostDelegate> weak = delegate;
  Application::watchTerminationSignals(loop, [weak] {
    if (auto d = weak.lock()) d->requestTermination();
  });
  loop->post([] { delegate->applicationDidFinishLaunching(); });
  loop->run();
  return 0;
}
