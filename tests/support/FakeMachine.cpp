/*
 * Plays a virtual machine from a script, with no guest behind it. The factory puts a hook in the
 * context that makes each machine from a copy of next; start, stop and pause settle the state
 * before they report the scripted result. A power-off asked for by requestStop or by text on the
 * control port goes through schedulePowerOff to guestPowersOff, which tells the delegate. Timed
 * and posted work holds the machine weakly, so it does nothing once the machine is gone.
 */
#include "support/FakeMachine.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/dispatch/RunLoop.h"

namespace tavrin::test {

namespace {
// A scripted failure text, or none.
Status scripted(const std::optional<std::string>& error) {
  return error ? Status::error(*error) : Status::OK();
}
}  // namespace

FakeMachine::FakeMachine(std::shared_ptr<RunLoop> loop, VirtualMachineConfiguration c, Script s)
    : VirtualMachine(std::move(loop)), configuration(std::move(c)), script(std::move(s)) {
  if (script.socketDevice) {
    device = std::make_shared<FakeVirtioSocketDevice>(loop_, FakeVirtioSocketDevice::Unserved::record);
    device->refuseConnections = script.refuseConnections;
  }
}

void FakeMachine::start(Completion completion) {
  ++startCalls;
  if (!canStart()) {
    complete(completion, Status::error("cannot start"));
    return;
  }
  started_ = true;
  if (script.startError) {
    state_ = State::error;
    auto error = script.startError;
    complete(completion, scripted(error));
    return;
  }
  state_ = State::running;
  if (script.holdStartCompletion) {
    // The state is already running while the caller still waits; finishStart delivers the kept
    // completion.
    heldStart_ = std::move(completion);
    return;
  }
  complete(completion);
  if (device) {
    // The guest hears "poweroff" on its control port when the host has written it.
    std::weak_ptr<FakeMachine> weak = weak_from_this();
    // The machine owns the device and the device keeps this hook, so a shared pointer here would
    // form a cycle that frees neither.
    device->onConnect = [weak](uint32_t port, int) {
      auto self = weak.lock();
      if (!self || port != 9100) return;
      // connect stores the guest's end before it calls the hook, so the newest connection has the
      // last index.
      size_t index = self->device->guestEnds.size() - 1;
      // connect has only posted its completion by now and the host does not hold its end yet, so
      // the read is left to the loop.
      self->loop_->after(0, [weak, index] {
        auto self = weak.lock();
        if (!self) return;
        if (self->device->received(index).find("poweroff\n") != std::string::npos) {
          self->poweroffReceived = true;
          self->schedulePowerOff();
        }
      });
    };
  }
}

void FakeMachine::finishStart(std::optional<std::string> error) {
  auto completion = std::move(heldStart_);
  heldStart_ = nullptr;
  complete(completion, scripted(error));
}

void FakeMachine::schedulePowerOff() {
  // Without a delay the guest ignores the request. With a delay of 5, a request at 10 s of loop
  // time powers off at 15 s.
  if (!script.powerOffAfter) return;
  std::weak_ptr<FakeMachine> weak = weak_from_this();
  loop_->after(*script.powerOffAfter, [weak] {
    // Tested when the timer fires, since the machine may have stopped or gone during the delay.
    if (auto self = weak.lock(); self && self->canStop()) self->guestPowersOff();
  });
}

void FakeMachine::stop(Completion completion) {
  ++stopCalls;
  // A scripted failure leaves the state as it was.
  if (script.stopError) {
    auto error = script.stopError;
    complete(completion, scripted(error));
    return;
  }
  state_ = State::stopped;
  complete(completion);
}

Status FakeMachine::requestStop() {
  ++requestStopCalls;
  if (!canRequestStop()) return Status::error("cannot request a stop");
  schedulePowerOff();
  // OK means that the request was taken, not that the machine has stopped.
  return Status::OK();
}

void FakeMachine::pause(Completion completion) {
  ++pauseCalls;
  auto error = script.pauseError;
  if (!error) state_ = State::paused;
  complete(completion, scripted(error));
}

void FakeMachine::resume(Completion completion) {
  ++resumeCalls;
  state_ = State::running;
  complete(completion);
}

std::vector<std::shared_ptr<VirtioSocketDevice>> FakeMachine::socketDevices() {
  if (!device) return {};
  return {device};
}

void FakeMachine::guestPowersOff() {
  state_ = State::stopped;
  std::weak_ptr<FakeMachine> weak = weak_from_this();
  // The state has changed at once, but the delegate hears of it from the loop, and only if it
  // still exists.
  loop_->post([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (auto d = self->delegate_.lock()) d->guestDidStop(self.get());
  });
}

void FakeMachine::stopWithError(const std::string& error) {
  state_ = State::error;
  std::weak_ptr<FakeMachine> weak = weak_from_this();
  loop_->post([weak, error] {
    auto self = weak.lock();
    if (!self) return;
    if (auto d = self->delegate_.lock()) d->didStopWithError(self.get(), error);
  });
}

FakeMachineFactory::FakeMachineFactory(Context& context) : context_(context) {
  context_.makeMachine =
      [this](const VirtualMachineConfiguration& configuration) -> Result<std::shared_ptr<VirtualMachine>> {
    // next is copied, so changing it affects only machines made afterwards. The machine must live
    // in a shared_ptr for its weak_from_this to work.
    auto machine = std::make_shared<FakeMachine>(context_.loop, configuration, next);
    made.push_back(machine);
    return std::shared_ptr<VirtualMachine>(machine);
  };
}

FakeMachineFactory::~FakeMachineFactory() {
  // The hook captures this, so it must not outlive the factory.
  context_.makeMachine = nullptr;
}

}  // namespace tavrin::test
