#include "app/HostTermination.h"

#include "app/HostDelegate.h"
#include "app/HostMenu.h"
#include "platform/RunLoop.h"

namespace tavrin {

using TavrinHostTermination::Decision;

Decision TavrinHostTermination::decide(bool quitting, bool canTerminateWithoutStopping, bool updateBusy) {
  if (quitting) return canTerminateWithoutStopping ? Decision::terminate : Decision::cancel;
  if (updateBusy) return Decision::cancel;
  return canTerminateWithoutStopping ? Decision::terminate : Decision::stopThenRetry;
}

HostDelegate::TerminateReply HostDelegate::applicationShouldTerminate() {
  bool canEnd = !machine || machine->canTerminateWithoutStopping();
  switch (TavrinHostTermination::decide(quitting, canEnd, preparingUpdate || guestPatchBusy)) {
    case Decision::terminate:
      return TerminateReply::now;
    case Decision::cancel:
      return TerminateReply::cancel;
    case Decision::stopThenRetry: {
      quitting = true;
      std::weak_ptr<HostDelegate> weak = weak_from_this();
      machine->stop(HostMenu::stopBudget, [weak] {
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
  if (quitting && !terminated_ && machine && machine->canTerminateWithoutStopping()) {
    std::weak_ptr<HostDelegate> weak = weak_from_this();
    context->loop->post([weak] {
      if (auto self = weak.lock()) self->requestTermination();
    });
  }
}

void HostDelegate::requestTermination() {
  if (terminated_ || applicationShouldTerminate() != TerminateReply::now) return;
  terminated_ = true;
  if (terminateNow) {
    terminateNow();
    return;
  }
  // Attached clients see the connection close; the socket file goes with it.
  if (commandSocket) commandSocket->stop();
  exitProcess(0);
}

}  // namespace tavrin
