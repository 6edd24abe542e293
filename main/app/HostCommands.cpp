#include "app/HostCommands.h"

#include "app/HostDelegate.h"
#include "app/HostMenu.h"

namespace tavrin {

HostCommands::Action HostCommands::dispatch(const std::string& word, bool resetting, bool anyUpdateBusy) {
  if (word == "prepare-update") return Action::prepareUpdate;
  if (word == "apply-guest-update") return Action::applyGuestUpdate;
  if (word == "reset") return Action::reset;
  if (resetting) return Action::none;
  if (word == "os-update-now") return anyUpdateBusy ? Action::none : Action::osUpdateNow;
  if (anyUpdateBusy) return Action::none;
  if (word == "start") return Action::start;
  if (word == "stop") return Action::stop;
  if (word == "restart") return Action::restart;
  if (word == "quit") return Action::quit;
  return Action::none;
}

void HostDelegate::command(const std::string& word) {
  using A = HostCommands::Action;
  switch (HostCommands::dispatch(word, resetting, anyUpdateBusy())) {
    case A::prepareUpdate:
      if (prepareUpdateHandler) prepareUpdateHandler();
      break;
    case A::applyGuestUpdate:
      if (applyGuestUpdateHandler) applyGuestUpdateHandler();
      break;
    case A::reset:
      if (resetHandler)
        resetHandler();
      else
        resetForApp();
      break;
    case A::osUpdateNow:
      osUpdatesView->updateNowFromMenu();
      break;
    case A::start:
      if (machine) machine->start();
      break;
    case A::stop:
      if (machine) machine->stop(HostMenu::stopBudget, nullptr);
      break;
    case A::restart:
      if (machine) machine->restart();
      break;
    case A::quit:
      requestTermination();
      break;
    case A::none:
      break;
  }
}

}  // namespace tavrin
