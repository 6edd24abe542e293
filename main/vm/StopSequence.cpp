#include "vm/StopSequence.h"

#include <sys/socket.h>

#include "basics/TavrinShared.h"
#include "protocol/GuestServices.h"

namespace tavrin {

StopSequence::StopSequence(std::shared_ptr<RunLoop> loop, std::shared_ptr<VirtualMachine> machine,
                           Hooks hooks, std::function<void()> completion)
    : loop_(std::move(loop)),
      machine_(std::move(machine)),
      hooks_(std::move(hooks)),
      completion_(std::move(completion)) {}

void StopSequence::runClean(const std::shared_ptr<VirtioSocketDevice>& device, bool forceOnTimeout,
                            double budget, std::function<void()> onTimeout) {
  if (device) {
    device->connect(TavrinShared::guestControlPort,
                    [machine = machine_, loop = loop_](std::shared_ptr<VirtioSocketConnection> connection,
                                                       std::optional<std::string>) {
                      if (!connection) {
                        if (machine->canRequestStop()) machine->requestStop();
                        return;
                      }
                      const std::string request = std::string(GuestServices::Command::poweroff) + "\n";
                      ssize_t written = ::send(connection->fileDescriptor(), request.data(), request.size(),
                                               MSG_NOSIGNAL | MSG_DONTWAIT);
                      (void)written;  // no answer is read; the budget covers a guest that never heard it
                      loop->after(2, [connection] { connection->close(); });
                    });
  }
  std::weak_ptr<StopSequence> weak = weak_from_this();
  loop_->after(budget, [weak, forceOnTimeout, onTimeout] {
    if (auto self = weak.lock()) self->budgetEnded(forceOnTimeout, onTimeout);
  });
}

void StopSequence::runDirect(std::function<void()> onTimeout) {
  hooks_.log("maintenance boot never received its command; stopping it directly");
  pullPlug(onTimeout, "maintenance boot stop failed: ");
}

void StopSequence::budgetEnded(bool forceOnTimeout, const std::function<void()>& onTimeout) {
  if (done_) return;
  if (forceOnTimeout) {
    hooks_.log("clean shutdown timed out; forcing stop");
    pullPlug(onTimeout, nullptr);
    return;
  }
  abandoned_ = true;
  hooks_.log("update clean shutdown timed out; keeping prior Host, no forced VM stop");
  hooks_.recordFailure("Clean shutdown timed out");
  if (onTimeout) onTimeout();
}

void StopSequence::pullPlug(const std::function<void()>& onTimeout, const char* failureLine) {
  std::weak_ptr<StopSequence> weak = weak_from_this();
  machine_->stop([weak, onTimeout, failureLine](std::optional<std::string> error) {
    auto self = weak.lock();
    if (!self) return;
    if (!error) return self->hooks_.machineDown(self);
    // A guest that powered off before the plug was pulled has already ended this stop.
    if (self->done_) return;
    if (failureLine) self->hooks_.log(failureLine + *error);
    self->hooks_.recordFailure("VM stop failed; disk retained");
    if (onTimeout) onTimeout();
  });
}

void StopSequence::end() {
  if (done_) return;
  done_ = true;
  if (!abandoned_ && completion_) completion_();
}

}  // namespace tavrin
