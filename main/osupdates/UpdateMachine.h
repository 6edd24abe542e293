#pragma once
// What the OS updater needs of the guest machine: its state, the control channel, and
// start, stop, pause and resume. The host binds it to its machine controller.
// Main loop only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/Status.h"
#include "basics/MachineState.h"

namespace tavrin {

class UpdateMachine {
 public:
  using State = MachineState;
  using Answer = std::function<void(Result<std::string>)>;
  virtual ~UpdateMachine() = default;

  virtual State state() const = 0;
  // Available bytes on the volume of the OS folder; absent when unknown.
  virtual std::optional<int64_t> freeBytes() const = 0;
  virtual void start() = 0;
  virtual void stop(bool forceOnTimeout, double budget, std::function<void()> onTimeout,
                    std::function<void()> completion) = 0;
  virtual void pause(std::function<void(bool)> completion) = 0;
  virtual void resume(std::function<void(bool)> completion) = 0;
  // One command on the guest control channel; the answer, or the failure, on the main loop.
  virtual void control(const std::string& command, double timeout, Answer completion) = 0;
};

}  // namespace tavrin
