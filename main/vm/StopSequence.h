#pragma once
// One stop of one machine without harm to its disk: the power-off request on the control
// port first (the power button when that cannot be sent), then, when the budget ends
// before the guest is down, the plug — only when the caller allows it; else the stop is
// given up and the machine keeps running. The controller ends the boot when the machine
// is down, by whichever way, and then calls end().
// Main loop only.
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/RunLoop.h"
#include "platform/virtualization/VirtioSocket.h"
#include "platform/virtualization/VirtualMachine.h"

namespace tavrin {

class StopSequence : public std::enable_shared_from_this<StopSequence> {
 public:
  // The machine's controller, held weakly: a sequence outliving it does nothing more.
  class Owner {
   public:
    virtual ~Owner() = default;
    // The plug was pulled: the controller ends the boot (and calls end()).
    virtual void machineDown(const std::shared_ptr<StopSequence>& run) = 0;
    // A stop that failed or was given up, for the main app.
    virtual void recordStopFailure(const std::string& reason) = 0;
  };

  StopSequence(std::shared_ptr<RunLoop> loop, std::shared_ptr<VirtualMachine> machine,
               std::weak_ptr<Owner> owner, std::function<void()> completion);

  // The clean stop, bounded by budget seconds; onTimeout runs when the budget ends and the
  // plug is not pulled, or pulling it failed.
  void runClean(const std::shared_ptr<VirtioSocketDevice>& device, bool forceOnTimeout, double budget,
                std::function<void()> onTimeout);
  // A maintenance boot that never got its command has nothing to lose: the plug at once.
  void runDirect(std::function<void()> onTimeout);

  // The machine is down: the first call ends the sequence and calls the completion unless
  // the stop was given up. Later calls do nothing.
  void end();
  bool done() const { return done_; }
  const std::shared_ptr<VirtualMachine>& machine() const { return machine_; }

 private:
  void budgetEnded(bool forceOnTimeout, const std::function<void()>& onTimeout);
  void pullPlug(const std::function<void()>& onTimeout, const char* failureLine);

  std::shared_ptr<RunLoop> loop_;
  std::shared_ptr<VirtualMachine> machine_;
  const std::weak_ptr<Owner> owner_;
  std::function<void()> completion_;
  bool done_ = false;
  bool abandoned_ = false;
};

}  // namespace tavrin
