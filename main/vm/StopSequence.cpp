/*
 * Takes one machine down and reports how that went. runClean sends the guest a power-off request
 * and starts a budget timer, which ends in pullPlug or in giving up; runDirect goes to pullPlug at
 * once. A successful plug is reported to the owner, which is expected to call end(). The flags
 * done_ and abandoned_ decide whether a late timer still acts and whether the completion runs.
 */
#include "vm/StopSequence.h"

#include <sys/socket.h>

#include "basics/Log.h"
#include "basics/TavrinShared.h"
#include "protocol/GuestServices.h"

namespace tavrin {

StopSequence::StopSequence(std::shared_ptr<RunLoop> loop, std::shared_ptr<VirtualMachine> machine,
                           std::weak_ptr<Owner> owner, std::function<void()> completion)
    : loop_(std::move(loop)),
      machine_(std::move(machine)),
      owner_(std::move(owner)),
      completion_(std::move(completion)) {}

void StopSequence::runClean(const std::shared_ptr<VirtioSocketDevice>& device, bool forceOnTimeout,
                            double budget, std::function<void()> onTimeout) {
  if (device) {
    device->connect(
        TavrinShared::guestControlPort,
        [machine = machine_, loop = loop_](Result<std::shared_ptr<VirtioSocketConnection>> connected) {
          std::shared_ptr<VirtioSocketConnection> connection = connected ? *connected : nullptr;
          if (!connection) {
            // The budget covers a power button that could not be pressed.
            if (machine->canRequestStop()) (void)machine->requestStop();
            return;
          }
          const std::string request = std::string(GuestServices::Command::poweroff) + "\n";
          // MSG_NOSIGNAL turns a peer that has closed into an error return instead of SIGPIPE, and
          // MSG_DONTWAIT keeps a full socket buffer from blocking this thread.
          ssize_t written = ::send(connection->fileDescriptor(), request.data(), request.size(),
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
          (void)written;  // no answer is read; the budget covers a guest that never heard it
          // The lambda keeps the connection for two seconds, which leaves the guest time to read
          // the line before the close.
          loop->after(2, [connection] { connection->close(); });
        });
  }
  std::weak_ptr<StopSequence> weak = weak_from_this();
  // The timer is not cancelled when the guest goes down early; budgetEnded then finds done_ set,
  // or the weak pointer empty, and does nothing.
  loop_->after(budget, [weak, forceOnTimeout, onTimeout] {
    if (auto self = weak.lock()) self->budgetEnded(forceOnTimeout, onTimeout);
  });
}

void StopSequence::runDirect(std::function<void()> onTimeout) {
  log("maintenance boot never received its command; stopping it directly");
  pullPlug(onTimeout, "maintenance boot stop failed: ");
}

void StopSequence::budgetEnded(bool forceOnTimeout, const std::function<void()>& onTimeout) {
  if (done_) return;
  if (forceOnTimeout) {
    log("clean shutdown timed out; forcing stop");
    pullPlug(onTimeout, nullptr);
    return;
  }
  // If the guest still powers off later, end() marks the sequence done but skips the completion,
  // since the caller has already been told of the timeout.
  abandoned_ = true;
  log("update clean shutdown timed out; keeping prior Host, no forced VM stop");
  if (auto owner = owner_.lock()) owner->recordStopFailure("Clean shutdown timed out");
  if (onTimeout) onTimeout();
}

void StopSequence::pullPlug(const std::function<void()>& onTimeout, const char* failureLine) {
  std::weak_ptr<StopSequence> weak = weak_from_this();
  machine_->stop([weak, onTimeout, failureLine](Status stopped) {
    auto self = weak.lock();
    if (!self) return;
    auto owner = self->owner_.lock();
    if (stopped) {
      if (owner) owner->machineDown(self);
      return;
    }
    // A guest that powered off before the plug was pulled has already ended this stop.
    if (self->done_) return;
    if (failureLine) log(failureLine + stopped.message());
    if (owner) owner->recordStopFailure("VM stop failed; disk retained");
    if (onTimeout) onTimeout();
  });
}

void StopSequence::end() {
  if (done_) return;
  // Set before the completion runs, so a call to end() from inside it returns at once.
  done_ = true;
  if (!abandoned_ && completion_) completion_();
}

}  // namespace tavrin
