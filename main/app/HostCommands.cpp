/*
 * Splits a command into a decision and its effect: dispatch maps the word and the busy flags to an
 * action without touching any state, and HostDelegate::command supplies the flags and runs the
 * action. Unknown words and words held back both become Action::none and are dropped, not queued.
 */
#include "app/HostCommands.h"

#include "app/HostDelegate.h"
#include "app/HostMenu.h"

namespace tavrin {

HostCommands::Action HostCommands::dispatch(const std::string& word, bool resetting, bool anyUpdateBusy) {
  if (word == "prepare-update") return Action::prepareUpdate;
  if (word == "apply-guest-update") return Action::applyGuestUpdate;
  if (word == "reset") return Action::reset;
  // The order of the tests is the rule: words above this line pass during a reset, those below do
  // not.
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
  switch (HostCommands::dispatch(word, activity_->resetting(), anyUpdateBusy())) {
    case A::prepareUpdate:
      // Until the launch has started the guest updates, this word is dropped.
      if (guestUpdates_->started()) guestUpdates_->prepareUpdate();
      break;
    case A::applyGuestUpdate:
      if (guestUpdates_->started()) guestUpdates_->applyGuestUpdate();
      break;
    case A::reset:
      resetFlow()->resetForApp();
      break;
    case A::osUpdateNow:
      osUpdatesView_->updateNowFromMenu();
      break;
    case A::start:
      if (machine_) machine_->start();
      break;
    case A::stop:
      if (machine_) machine_->stop(HostMenu::stopBudget, nullptr);
      break;
    case A::restart:
      if (machine_) machine_->restart();
      break;
    case A::quit:
      requestTermination();
      break;
    case A::none:
      break;
  }
}

}  // namespace tavrin
