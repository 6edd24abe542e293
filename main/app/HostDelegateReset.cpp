// The host delegate's side of a reset: its flags, its guest and its termination.
#include "app/HostDelegate.h"

namespace tavrin {

// Adapts the delegate to what ResetFlow asks of its host. The delegate owns this object through
// resetSide_, so the pointer back is weak; a strong one would keep both alive for good. Once the
// delegate is gone, queries answer false and commands do nothing.
class HostDelegate::ResetSide : public ResetFlow::Host {
 public:
  explicit ResetSide(std::weak_ptr<HostDelegate> d) : delegate_(std::move(d)) {}
  bool resetting() const override {
    auto d = delegate_.lock();
    return d && d->activity_->resetting();
  }
  void setResetting(bool on) override {
    if (auto d = delegate_.lock()) d->activity_->setResetting(on);
  }
  void setQuitting(bool on) override {
    if (auto d = delegate_.lock()) d->activity_->setQuitting(on);
  }
  bool anyUpdateBusy() override {
    auto d = delegate_.lock();
    return d && d->anyUpdateBusy();
  }
  bool machineActive() override {
    auto d = delegate_.lock();
    return d && d->machine_ && !d->machine_->canTerminateWithoutStopping();
  }
  // With no delegate or no machine, neither callback runs.
  void stopMachine(double budget, std::function<void()> onTimeout,
                   std::function<void()> completion) override {
    auto d = delegate_.lock();
    if (d && d->machine_) d->machine_->stop(budget, std::move(onTimeout), std::move(completion));
  }
  void terminate() override {
    if (auto d = delegate_.lock()) d->requestTermination();
  }

 private:
  std::weak_ptr<HostDelegate> delegate_;
};

std::shared_ptr<ResetFlow> HostDelegate::resetFlow() {
  if (!resetFlow_) {
    resetSide_ = std::make_shared<ResetSide>(weak_from_this());
    resetFlow_ = std::make_shared<ResetFlow>(resetSide_, context_->loop, context_->alerts, resetServices_);
  }
  return resetFlow_;
}

void HostDelegate::resetTavrinOS() {
  resetFlow()->resetTavrinOS();
}

}  // namespace tavrin
