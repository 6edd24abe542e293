#pragma once
// What the OS updater reads of and asks from the computer: the power source, the seconds
// since the last input, an activity that keeps it awake, and the disk copies.
// Called on the main loop; background() runs its work on a general worker.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/WorkQueue.h"
#include "platform/files/DiskCopy.h"
#include "platform/power/SleepInhibitor.h"

namespace tavrin {

class UpdateSystem {
 public:
  virtual ~UpdateSystem() = default;
  virtual bool onACPower() = 0;
  // Absent when unknown, which counts as idle.
  virtual std::optional<double> secondsSinceLastInput() = 0;
  virtual std::unique_ptr<ActivityToken> beginActivity(const std::string& why) = 0;
  virtual DiskCopy& disk() = 0;
  // Runs long disk work off the main loop; failed hears of a job that threw.
  virtual void background(std::function<void()> work, std::function<void(const Status&)> failed) = 0;
};

// Background work runs on work's general pool; the idle time is measured at loop's now();
// activities are held in the name of who.
std::shared_ptr<UpdateSystem> realUpdateSystem(std::shared_ptr<WorkQueues> work,
                                               std::shared_ptr<RunLoop> loop, std::string who);

}  // namespace tavrin
