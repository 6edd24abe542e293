// The OS updater bound to the host's machine controller, and seen by the menu.
#include "app/HostMachine.h"
#include "osupdates/OSUpdates.h"
#include "vm/VMController.h"

namespace tavrin {

namespace {

// The updater's access to the controller. Unlike ControllerMachine it shares ownership, so the
// controller lives at least as long as this object, and the calls use vm_ unchecked: it must not
// be null.
class ControllerUpdateMachine : public UpdateMachine {
 public:
  explicit ControllerUpdateMachine(std::shared_ptr<VMController> vm) : vm_(std::move(vm)) {}
  State state() const override { return vm_->state(); }
  std::optional<int64_t> freeBytes() const override { return vm_->freeBytes(); }
  void start() override { vm_->start(); }
  void stop(bool forceOnTimeout, double budget, std::function<void()> onTimeout,
            std::function<void()> completion) override {
    // Here the caller chooses whether a timeout forces the power-off; ControllerMachine fixes that
    // to true.
    vm_->stop(forceOnTimeout, budget, std::move(onTimeout), std::move(completion));
  }
  void pause(std::function<void(bool)> completion) override { vm_->pause(std::move(completion)); }
  void resume(std::function<void(bool)> completion) override { vm_->resume(std::move(completion)); }
  void control(const std::string& command, double timeout, Answer completion) override {
    vm_->control(command, timeout, std::move(completion));
  }

 private:
  std::shared_ptr<VMController> vm_;
};

// Holds the updater weakly, so the menu does not keep it alive. Once it is gone the view is not
// busy and ignores update requests.
class UpdaterView : public HostOSUpdates {
 public:
  explicit UpdaterView(std::weak_ptr<OSUpdates> updates) : updates_(std::move(updates)) {}
  bool busy() const override {
    auto u = updates_.lock();
    return u && u->busy;
  }
  std::optional<std::string> statusText() const override {
    auto u = updates_.lock();
    // No text lets HostMenu::statusText fall back to the words for the machine's state.
    return u ? u->statusText() : std::nullopt;
  }
  void updateNowFromMenu() override {
    if (auto u = updates_.lock()) u->updateNowFromMenu();
  }

 private:
  std::weak_ptr<OSUpdates> updates_;
};

}  // namespace

std::shared_ptr<UpdateMachine> updateMachineOf(const std::shared_ptr<VMController>& vm) {
  return std::make_shared<ControllerUpdateMachine>(vm);
}

std::shared_ptr<HostOSUpdates> viewOf(const std::shared_ptr<OSUpdates>& updates) {
  return std::make_shared<UpdaterView>(updates);
}

}  // namespace tavrin
