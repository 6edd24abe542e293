/*
 * Binds the updater's view of the computer to the real platform: calls are forwarded to the power,
 * idle, sleep and disk services, and long jobs go to the worker pool. The factory at the end is
 * the way in, since the class itself is local here.
 */
#include "osupdates/UpdateSystem.h"

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/WorkQueue.h"
#include "platform/power/InputIdle.h"
#include "platform/power/PowerSource.h"

namespace tavrin {

namespace {

class RealUpdateSystem : public UpdateSystem {
 public:
  RealUpdateSystem(std::shared_ptr<WorkQueues> work, std::shared_ptr<RunLoop> loop, std::string who)
      : work_(std::move(work)), loop_(std::move(loop)), who_(std::move(who)) {}
  bool onACPower() override { return PowerSource::onACPower(); }
  std::optional<double> secondsSinceLastInput() override {
    // The devices' times and logind's hint are on the wall clock: so is the real loop's now().
    return InputIdle::secondsSinceLastInput(loop_->now());
  }
  std::unique_ptr<ActivityToken> beginActivity(const std::string& why) override {
    // The qualifier is needed: the member of the same name hides the free function.
    return tavrin::beginActivity(who_, why);
  }
  // The reference is borrowed; disk_ is created with this object and never replaced, so it stays
  // valid as long as the object lives.
  DiskCopy& disk() override { return *disk_; }
  void background(std::function<void()> work, std::function<void(const Status&)> failed) override {
    work_->run(std::move(work), WorkKind::general, std::move(failed));
  }

 private:
  std::shared_ptr<WorkQueues> work_;
  std::shared_ptr<RunLoop> loop_;
  std::string who_;
  std::shared_ptr<DiskCopy> disk_ = realDiskCopy();
};

}  // namespace

std::shared_ptr<UpdateSystem> realUpdateSystem(std::shared_ptr<WorkQueues> work,
                                               std::shared_ptr<RunLoop> loop, std::string who) {
  return std::make_shared<RealUpdateSystem>(std::move(work), std::move(loop), std::move(who));
}

}  // namespace tavrin
