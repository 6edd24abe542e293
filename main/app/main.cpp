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
#include "platform/LogSink.h"
#include "platform/MachineBackend.h"
#include "platform/ProcessInfo.h"
#include "platform/RealRunLoop.h"
#include "platform/UserDefaults.h"
#include "platform/Workspace.h"
#include "platform/qemu/QemuMachine.h"
#include "platform/simulated/SimulatedMachine.h"

namespace {

using namespace tavrin;

// The machine of each boot, chosen afresh from the host's user default "MachineBackend" and
// what this computer and the image offer; host.log says which.
VirtualMachineFactory machineBackend(std::shared_ptr<RunLoop> loop) {
  return [loop](const VirtualMachineConfiguration& configuration) -> std::shared_ptr<VirtualMachine> {
    const auto choice = MachineBackend::decide(
        MachineBackend::probe(UserDefaults::string(TavrinShared::hostBundleID, "MachineBackend"),
                              configuration.bootLoader.kernelURL));
    if (!choice.settingProblem.empty()) log(choice.settingProblem);
    if (choice.kind == MachineBackend::Kind::qemu)
      return std::make_shared<QemuMachine>(configuration, loop, choice.accelerator);
    log(MachineBackend::simulatedLogLine(choice));
    return std::make_shared<SimulatedMachine>(configuration, loop);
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
  static std::shared_ptr<HostDelegate> delegate = HostDelegate::make(context);
  std::weak_ptr<HostDelegate> weak = delegate;
  Application::watchTerminationSignals(loop, [weak] {
    if (auto d = weak.lock()) d->requestTermination();
  });
  loop->post([] { delegate->applicationDidFinishLaunching(); });
  loop->run();
  return 0;
}
