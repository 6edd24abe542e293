// Tavrin Host: no window; the host runs its main loop until it quits.
#include <memory>

#include "app/HostDelegate.h"
#include "platform/Application.h"
#include "platform/ProcessInfo.h"
#include "platform/RealRunLoop.h"

int main(int argc, char** argv) {
  using namespace tavrin;
  Application::blockTerminationSignals();
  ProcessInfo::setArguments(argc, argv);
  auto loop = std::make_shared<RealRunLoop>();
  setMainLoop(loop);
  static std::shared_ptr<HostDelegate> delegate = std::make_shared<HostDelegate>();
  std::weak_ptr<HostDelegate> weak = delegate;
  Application::watchTerminationSignals([weak] {
    if (auto d = weak.lock()) d->requestTermination();
  });
  loop->post([] { delegate->applicationDidFinishLaunching(); });
  loop->run();
  return 0;
}
