// The host delegate's side of a reset: its flags, its guest and its termination.
#include "app/HostDelegate.h"
#include "reset/ResetFlow.h"

namespace tavrin {

class HostResetSide : public ResetFlow::Host {
 public:
  explicit HostResetSide(std::weak_ptr<HostDelegate> d) : delegate_(std::move(d)) {}
  bool& resetting() override { return flag(&HostDelegate::resetting); }
  bool& quitting() override { return flag(&HostDelegate::quitting); }
  bool anyUpdateBusy() override {
    auto d = delegate_.lock();
    return d && d->anyUpdateBusy();
  }
  bool machineActive() override {
    auto d = delegate_.lock();
    return d && d->machine && !d->machine->canTerminateWithoutStopping();
  }
  void stopMachine(double budget, std::function<void()> onTimeout,
                   std::function<void()> completion) override {
    auto d = delegate_.lock();
    if (d && d->machine) d->machine->stop(budget, std::move(onTimeout), std::move(completion));
  }
  void terminate() override {
    if (auto d = delegate_.lock()) d->requestTermination();
  }

 private:
  bool& flag(bool HostDelegate::*member) {
    static bool gone = false;
    auto d = delegate_.lock();
    return d ? (*d).*member : gone;
  }
  std::weak_ptr<HostDelegate> delegate_;
};

std::shared_ptr<ResetFlow> HostDelegate::resetFlow() {
  if (!resetFlow_) {
    resetSide_ = std::make_shared<HostResetSide>(weak_from_this());
    resetFlow_ = std::make_shared<ResetFlow>(resetSide_, context->alerts);
  }
  return resetFlow_;
}

void HostDelegate::resetTavrinOS() {
  resetFlow()->resetTavrinOS();
}
void HostDelegate::resetForApp() {
  resetFlow()->resetForApp();
}
void HostDelegate::answerReset(const std::string& state, const std::optional<std::string>& error) {
  resetFlow()->answerReset(state, error);
}
void HostDelegate::stopForReset(std::function<void(std::optional<std::string>)> finish) {
  resetFlow()->stopForReset(std::move(finish));
}

}  // namespace tavrin
