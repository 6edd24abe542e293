#include "app/HostTermination.h"

#include "app/HostDelegate.h"
#include "app/HostMenu.h"
#include "platform/dispatch/RunLoop.h"

namespace tavrin {

using TavrinHostTermination::Decision;

Decision TavrinHostTermination::decide(bool quitting, bool canTerminateWithoutStopping, bool updateBusy) {
  if (quitting) return canTerminateWithoutStopping ? Decision::terminate : Decision::cancel;
  if (updateBusy) return Decision::cancel;
  return canTerminateWithoutStopping ? Decision::terminate : Decision::stopThenRetry;
}

HostDelegate::TerminateReply HostDelegate::applicationShouldTerminate() {
  bool canEnd = !machine_ || machine_->canTerminateWithoutStopping();
  switch (TavrinHostTermination::decide(activity_->quitting(), canEnd, activity_->guestUpdateBusy())) {
    case Decision::terminate:
      return TerminateReply::now;
    case Decision::cancel:
      return TerminateReply::cancel;
    case Decision::stopThenRetry: {
      activity_->setQuitting(true);
      std::weak_ptr<HostDelegate> weak = weak_from_this();
      machine_->stop(HostMenu::stopBudget, [weak] {
        if (auto self = weak.lock()) self->requestTermination();
      });
      return TerminateReply::cancel;
    }
  }
  return TerminateReply::cancel;
}

void HostDelegate::machineChanged() {
  refresh();
  // A quit that found a stop already under way (begun by "stop") has no completion of
  // its own to ask again: the guest reaching a standstill asks instead.
  if (activity_->quitting() && !terminated_ && machine_ && machine_->canTerminateWithoutStopping()) {
    std::weak_ptr<HostDelegate> weak = weak_from_this();
    context_->loop->post([weak] {
      if (auto self = weak.lock()) self->requestTermination();
    });
  }
}

void HostDelegate::requestTermination() {
  if (terminated_ || applicationShouldTerminate() != TerminateReply::now) return;
  terminated_ = true;
  if (terminate_) {
    terminate_();
    return;
  }
  // Attached clients see the connection close; the socket file goes with it.
  if (commandSocket_) commandSocket_->stop();
  exitProcess(0);
}

}  // namespace tavrin
