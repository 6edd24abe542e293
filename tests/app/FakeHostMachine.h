#pragma once
// A guest machine the menu, commands and quitting can drive without a real boot.
#include <functional>
#include <optional>
#include <string>

#include "app/HostMachine.h"

namespace tavrin::test {

class FakeHostMachine : public HostMachine {
 public:
  State current = State::stopped;
  std::optional<double> boot;
  std::optional<std::string> loop;
  bool liveMachine = false;
  int starts = 0, stops = 0, restarts = 0;
  double lastBudget = 0;
  std::function<void()> stopCompletion;
  std::function<void()> stopTimeout;

  State state() const override { return current; }
  std::optional<double> bootSeconds() const override { return boot; }
  std::optional<std::string> loopback() const override { return loop; }
  bool canTerminateWithoutStopping() const override { return !liveMachine; }
  void start() override {
    ++starts;
    current = State::starting;
    liveMachine = true;
  }
  void stop(double budget, std::function<void()> completion) override {
    ++stops;
    lastBudget = budget;
    if (current == State::stopping) return;  // one stop at a time; its completion is not ours
    current = State::stopping;
    stopCompletion = std::move(completion);
  }
  void stop(double budget, std::function<void()> onTimeout, std::function<void()> completion) override {
    // As the controller: a guest already stopping gets the timeout answer at once.
    if (current == State::stopping) {
      ++stops;
      if (onTimeout) onTimeout();
      return;
    }
    stop(budget, std::move(completion));
    stopTimeout = std::move(onTimeout);
  }
  void restart() override { ++restarts; }
  // The guest powered off.
  void finishStop() {
    current = State::stopped;
    liveMachine = false;
    if (auto c = std::move(stopCompletion)) c();
  }
  // The guest outlived the stop's budget.
  void timeOut() {
    stopCompletion = nullptr;
    if (auto t = std::move(stopTimeout)) t();
  }
  void run() {
    current = State::running;
    liveMachine = true;
  }
};

class FakeOSUpdates : public HostOSUpdates {
 public:
  bool isBusy = false;
  std::optional<std::string> text;
  int updateNow = 0;
  bool busy() const override { return isBusy; }
  std::optional<std::string> statusText() const override { return text; }
  void updateNowFromMenu() override { ++updateNow; }
};

}  // namespace tavrin::test
