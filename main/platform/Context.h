#pragma once
// The services the host's long-lived objects run on, chosen once in main/app/main.cpp and
// handed down, as LevelDB hands down its Env. Each test builds its own, so nothing is
// installed process-wide and nothing leaks from one test into the next.
// Filled in once, before anything runs; read-only after that, each service keeping its own thread
// rule.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/LogSink.h"
#include "base/Status.h"
#include "platform/desktop/Alert.h"
#include "platform/desktop/StatusItem.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/WorkQueue.h"
#include "platform/foundation/HostFacts.h"
#include "platform/foundation/HttpClient.h"
#include "platform/virtualization/VirtualMachine.h"

namespace tavrin {

struct Context {
  // Where the platform layer's messages go: the host's log. The loop, the worker pools, the
  // alerts and the machines were made with the same writer.
  LogSink::Writer log;
  // The main queue and its clock.
  std::shared_ptr<RunLoop> loop;
  // The alerts on screen and who presents them to a person.
  std::shared_ptr<Alerts> alerts;
  // The menu bar that holds the host's item.
  std::shared_ptr<StatusBar> statusBar;
  // The worker pools for blocking work. Whoever makes the context shuts them down at its end,
  // while what their jobs reach is still alive.
  std::shared_ptr<WorkQueues> work;
  // The URL session for requests to the guest's services.
  std::shared_ptr<HttpClient> http;
  // Makes the machine of each boot: the chosen backend.
  VirtualMachineFactory makeMachine;
  // Opens a URL or a folder with the desktop's handler; failed with the reason when it could not
  // be started. failed, when given, runs on the loop if the handler could not start or did not
  // succeed.
  std::function<Status(const std::string& target, std::function<void()> failed)> open;
  // This computer, as the guest's configuration and the disk-space rules see it.
  HostFacts::Source facts;
  // The bundle this program runs from (Bundle::mainBundlePath at launch); absent outside a
  // bundle tree. Tests give the host the bundle they built.
  std::optional<std::filesystem::path> bundle;
};

}  // namespace tavrin
