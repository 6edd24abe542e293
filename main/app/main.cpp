// Tavrin Host: no window; the host runs its main loop until it quits. Which implementation
// stands behind each platform service is chosen here, once, and handed down in the Context.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/HostDelegate.h"
#include "app/MachineBackend.h"
#include "app/TavrinBrand.h"
#include "basics/Log.h"
#include "basics/StateFiles.h"
#include "basics/TavrinShared.h"
#include "platform/Context.h"
#include "platform/desktop/Application.h"
#include "platform/desktop/Workspace.h"
#include "platform/dispatch/RealRunLoop.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/virtualization/qemu/QemuMachine.h"
#include "platform/virtualization/simulated/SimulatedMachine.h"
#include "protocol/AppRegistry.h"
#include "protocol/CommandLine.h"

namespace {

using namespace tavrin;

// The environment's overrides, read once at launch.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// The machine of each boot, chosen afresh from the host's user default "MachineBackend" and
// what this computer and the image offer; host.log says which.
VirtualMachineFactory machineBackend(std::shared_ptr<RunLoop> loop, std::shared_ptr<WorkQueues> work) {
  const auto forcedAccelerator = environment("TAVRIN_QEMU_ACCEL");
  const auto guest = SimulatedMachine::guestBinary(std::getenv("TAVRIN_GUEST_BINARY"));
  return [loop, work, forcedAccelerator, guest](
             const VirtualMachineConfiguration& configuration) -> Result<std::shared_ptr<VirtualMachine>> {
    try {
      const auto choice = MachineBackend::decide(MachineBackend::probe(
          UserDefaults::stringOf(StateFiles::defaults(TavrinShared::hostBundleID), "MachineBackend"),
          configuration.bootLoader.kernelURL, forcedAccelerator));
      if (!choice.settingProblem.empty()) log(choice.settingProblem);
      if (choice.kind == MachineBackend::Kind::qemu)
        return std::shared_ptr<VirtualMachine>(std::make_shared<QemuMachine>(
            configuration, loop, work, TavrinBrand::vsockFolderPrefix, choice.accelerator, &tavrin::log));
      log(MachineBackend::simulatedLogLine(choice));
      return std::shared_ptr<VirtualMachine>(std::make_shared<SimulatedMachine>(
          configuration, loop, guest, TavrinBrand::vsockFolderPrefix, &tavrin::log));
    } catch (const std::exception& e) {
      // What the probe's and the machines' libraries throw.
      return statusFrom(e);
    }
  };
}

const char* const kUsage =
    "usage: Tavrin Host [--tavrin-data-home /ABSOLUTE/PATH]\n"
    "       Tavrin Host --help | --version\n"
    "Runs TavrinOS, bridges its services to 127.0.0.1 and keeps it current; started at login\n"
    "by the user unit tavrin-host.service. Other arguments are ignored.\n";

// --help and --version are answered before the launch touches anything, wherever they stand:
// no data home can be either, since it must begin with "/". Every other argument is left to
// the data-home reading, which ignores what it does not know.
std::optional<int> answeredCommandLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (auto answered = CommandLine::answerStandardOption(argv[i], "Tavrin Host", kUsage)) return answered;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto answered = answeredCommandLine(argc, argv)) return *answered;
  Application::blockTerminationSignals();
  auto context = std::make_shared<Context>();
  // The platform layer's messages become host log lines.
  context->log = &tavrin::log;
  auto loop = std::make_shared<RealRunLoop>(context->log);
  context->loop = loop;
  context->alerts = std::make_shared<Alerts>(loop, context->log);
  context->statusBar = std::make_shared<StatusBar>();
  context->work = std::make_shared<WorkQueues>(context->log);
  context->http = makeCurlHttpClient(context->work);
  context->makeMachine = machineBackend(loop, context->work);
  context->bundle = Bundle::mainBundlePath();
  context->open = [loop](const std::string& target, std::function<void()> failed) {
    return Workspace::open(loop, target, std::move(failed));
  };
  auto delegate = HostDelegate::make(context);
  std::weak_ptr<HostDelegate> weak = delegate;
  Application::watchTerminationSignals(loop, TavrinBrand::hostName, [weak] {
    if (auto d = weak.lock()) d->requestTermination();
  });
  loop->post([weak] {
    if (auto d = weak.lock()) d->applicationDidFinishLaunching();
  });
  loop->run();
  // The host ends through Application::exitProcess, which leaves running exchanges to the
  // kernel rather than hold the quit for their timeouts; a loop that returns ends tidily.
  context->work->shutDown();
  delegate.reset();
  AppRegistry::unregisterAll();
  return 0;
}
