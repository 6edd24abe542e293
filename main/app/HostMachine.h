#pragma once
// What the menu, the command channel and quitting need of the guest machine and of
// the OS updater. The host delegate binds them to its controllers; tests fake them.
// Main loop only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "basics/MachineState.h"

namespace tavrin {

class HostMachine {
 public:
  using State = MachineState;
  virtual ~HostMachine() = default;
  virtual State state() const = 0;
  virtual std::optional<double> bootSeconds() const = 0;
  // "bound" or "taken" once the loopback ports were claimed.
  virtual std::optional<std::string> loopback() const = 0;
  // No machine, or its machine has stopped.
  virtual bool canTerminateWithoutStopping() const = 0;
  virtual void start() = 0;
  // Power-off request, forced off after budget seconds; completion once stopped.
  virtual void stop(double budget, std::function<void()> completion) = 0;
  // The same stop; onTimeout runs instead of completion when the guest outlives the budget.
  virtual void stop(double budget, std::function<void()> onTimeout, std::function<void()> completion) = 0;
  // The same stop, then start again.
  virtual void restart() = 0;
};

class HostOSUpdates {
 public:
  virtual ~HostOSUpdates() = default;
  virtual bool busy() const = 0;
  // The status line while an update runs; replaces the machine's text.
  virtual std::optional<std::string> statusText() const = 0;
  virtual void updateNowFromMenu() = 0;
};

}  // namespace tavrin

namespace tavrin {
class VMController;
class OSUpdates;
class UpdateMachine;
// The host's one machine controller seen through HostMachine.
std::shared_ptr<HostMachine> machineOf(const std::shared_ptr<VMController>& vm);
// The same controller as the OS updater drives it (HostOSUpdates.cpp).
std::shared_ptr<UpdateMachine> updateMachineOf(const std::shared_ptr<VMController>& vm);
// The OS updater as the menu, the commands and quitting see it.
std::shared_ptr<HostOSUpdates> viewOf(const std::shared_ptr<OSUpdates>& updates);
}  // namespace tavrin
