/*
 * Lets the menu, the commands and quitting drive the machine controller without owning it. Each
 * call locks a weak pointer, so the controller stays alive for that call, and a controller that is
 * gone reads as a stopped machine that does not hold up quitting.
 */
#include "app/HostMachine.h"

#include "vm/VMController.h"

namespace tavrin {

namespace {

class ControllerMachine : public HostMachine {
 public:
  explicit ControllerMachine(std::weak_ptr<VMController> vm) : vm_(std::move(vm)) {}
  State state() const override {
    auto vm = vm_.lock();
    // Agrees with canTerminateWithoutStopping, which is true in the same case.
    if (!vm) return State::stopped;
    return vm->state();
  }
  std::optional<double> bootSeconds() const override {
    auto vm = vm_.lock();
    return vm ? vm->bootSeconds() : std::nullopt;
  }
  std::optional<std::string> loopback() const override {
    auto vm = vm_.lock();
    return vm ? vm->loopback() : std::nullopt;
  }
  bool canTerminateWithoutStopping() const override {
    auto vm = vm_.lock();
    return !vm || vm->canTerminateWithoutStopping();
  }
  void start() override {
    if (auto vm = vm_.lock()) vm->start();
  }
  void stop(double budget, std::function<void()> completion) override {
    // The leading true forces the power-off once the budget is spent; the null is the absent
    // timeout callback.
    if (auto vm = vm_.lock()) vm->stop(true, budget, nullptr, std::move(completion));
  }
  void stop(double budget, std::function<void()> onTimeout, std::function<void()> completion) override {
    if (auto vm = vm_.lock()) vm->stop(true, budget, std::move(onTimeout), std::move(completion));
  }
  void restart() override {
    if (auto vm = vm_.lock()) vm->restart();
  }

 private:
  std::weak_ptr<VMController> vm_;
};

}  // namespace

std::shared_ptr<HostMachine> machineOf(const std::shared_ptr<VMController>& vm) {
  return std::make_shared<ControllerMachine>(vm);
}

}  // namespace tavrin
