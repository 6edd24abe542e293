#pragma once
// A machine for component tests, driven by the test on the virtual-time loop: a start
// that fails or waits, a guest that powers off N seconds after the power-off request or
// ignores it, a forced stop that fails, a stop with an error. Its socket device hands
// the host one end of a socket pair per connection and keeps the guest's end to read.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Context.h"
#include "platform/virtualization/VirtualMachine.h"
#include "support/FakeVsock.h"

namespace tavrin::test {

class FakeMachine : public VirtualMachine, public std::enable_shared_from_this<FakeMachine> {
 public:
  struct Script {
    std::optional<std::string> startError;
    bool holdStartCompletion = false;      // the test calls finishStart()
    std::optional<double> powerOffAfter;   // seconds after "poweroff" or the power button
    std::optional<std::string> stopError;  // the forced stop fails
    std::optional<std::string> pauseError;
    bool socketDevice = true;
    bool refuseConnections = false;
  };

  // Reports on loop, as the real backends do on the main loop.
  FakeMachine(std::shared_ptr<RunLoop> loop, VirtualMachineConfiguration configuration, Script script);

  void start(Completion completion) override;
  void stop(Completion completion) override;
  Status requestStop() override;
  void pause(Completion completion) override;
  void resume(Completion completion) override;
  std::vector<std::shared_ptr<VirtioSocketDevice>> socketDevices() override;

  // Test-driven events, reported like the real backend: on the main loop.
  void finishStart(std::optional<std::string> error = std::nullopt);
  void guestPowersOff();
  void stopWithError(const std::string& error);

  VirtualMachineConfiguration configuration;
  Script script;
  std::shared_ptr<FakeVirtioSocketDevice> device;
  int startCalls = 0, stopCalls = 0, requestStopCalls = 0, pauseCalls = 0, resumeCalls = 0;
  bool poweroffReceived = false;

 private:
  void schedulePowerOff();
  Completion heldStart_;
};

// Installs itself as the machine factory for its lifetime and keeps every machine it made.
class FakeMachineFactory {
 public:
  explicit FakeMachineFactory(Context& context);
  ~FakeMachineFactory();
  FakeMachine::Script next;  // the script of the machines it makes from now on
  std::vector<std::shared_ptr<FakeMachine>> made;
  std::shared_ptr<FakeMachine> last() const { return made.empty() ? nullptr : made.back(); }

 private:
  Context& context_;
};

}  // namespace tavrin::test
