#include "support/FakeMachine.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/RunLoop.h"

namespace tavrin::test {

FakeSocketDevice::~FakeSocketDevice() {
  for (int fd : guestEnds) ::close(fd);
}

void FakeSocketDevice::connect(uint32_t port, ConnectCompletion completion) {
  connectedPorts.push_back(port);
  if (refuseConnections) {
    mainLoop().post([completion] { completion(nullptr, "Connection refused."); });
    return;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    mainLoop().post([completion] { completion(nullptr, "socketpair failed"); });
    return;
  }
  ::fcntl(pair[1], F_SETFL, O_NONBLOCK);
  guestEnds.push_back(pair[1]);
  auto connection = std::make_shared<VirtioSocketConnection>(pair[0], port, 1024);
  mainLoop().post([completion, connection] { completion(connection, std::nullopt); });
  if (onConnect) onConnect(port, pair[1]);
}

void FakeSocketDevice::setSocketListener(std::weak_ptr<VirtioSocketListenerDelegate> delegate,
                                         uint32_t port) {
  listeners[port] = std::move(delegate);
}

std::string FakeSocketDevice::received(size_t i, bool* closed) {
  if (closed) *closed = false;
  if (i >= guestEnds.size()) return "";
  if (receivedBytes.size() < guestEnds.size()) receivedBytes.resize(guestEnds.size());
  std::string& out = receivedBytes[i];
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(guestEnds[i], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0 && closed) *closed = true;
    break;
  }
  return out;
}

FakeMachine::FakeMachine(VirtualMachineConfiguration c, Script s)
    : configuration(std::move(c)), script(std::move(s)) {
  if (script.socketDevice) {
    device = std::make_shared<FakeSocketDevice>();
    device->refuseConnections = script.refuseConnections;
  }
}

void FakeMachine::start(Completion completion) {
  ++startCalls;
  if (!canStart()) {
    mainLoop().post([completion] { completion("cannot start"); });
    return;
  }
  started_ = true;
  if (script.startError) {
    state_ = State::error;
    auto error = script.startError;
    mainLoop().post([completion, error] { completion(error); });
    return;
  }
  state_ = State::running;
  if (script.holdStartCompletion) {
    heldStart_ = std::move(completion);
    return;
  }
  mainLoop().post([completion] { completion(std::nullopt); });
  if (device) {
    // The guest hears "poweroff" on its control port when the host has written it.
    std::weak_ptr<FakeMachine> weak = weak_from_this();
    device->onConnect = [weak](uint32_t port, int) {
      auto self = weak.lock();
      if (!self || port != 9100) return;
      size_t index = self->device->guestEnds.size() - 1;
      mainLoop().after(0, [weak, index] {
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
  if (completion) mainLoop().post([completion, error] { completion(error); });
}

void FakeMachine::schedulePowerOff() {
  if (!script.powerOffAfter) return;
  std::weak_ptr<FakeMachine> weak = weak_from_this();
  mainLoop().after(*script.powerOffAfter, [weak] {
    if (auto self = weak.lock(); self && self->canStop()) self->guestPowersOff();
  });
}

void FakeMachine::stop(Completion completion) {
  ++stopCalls;
  if (script.stopError) {
    auto error = script.stopError;
    mainLoop().post([completion, error] { completion(error); });
    return;
  }
  state_ = State::stopped;
  mainLoop().post([completion] { completion(std::nullopt); });
}

std::optional<std::string> FakeMachine::requestStop() {
  ++requestStopCalls;
  if (!canRequestStop()) return "cannot request a stop";
  schedulePowerOff();
  return std::nullopt;
}

void FakeMachine::pause(Completion completion) {
  ++pauseCalls;
  auto error = script.pauseError;
  if (!error) state_ = State::paused;
  mainLoop().post([completion, error] { completion(error); });
}

void FakeMachine::resume(Completion completion) {
  ++resumeCalls;
  state_ = State::running;
  mainLoop().post([completion] { completion(std::nullopt); });
}

std::vector<std::shared_ptr<VirtioSocketDevice>> FakeMachine::socketDevices() {
  if (!device) return {};
  return {device};
}

void FakeMachine::guestPowersOff() {
  state_ = State::stopped;
  std::weak_ptr<FakeMachine> weak = weak_from_this();
  mainLoop().post([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (auto d = self->delegate_.lock()) d->guestDidStop(self.get());
  });
}

void FakeMachine::stopWithError(const std::string& error) {
  state_ = State::error;
  std::weak_ptr<FakeMachine> weak = weak_from_this();
  mainLoop().post([weak, error] {
    auto self = weak.lock();
    if (!self) return;
    if (auto d = self->delegate_.lock()) d->didStopWithError(self.get(), error);
  });
}

FakeMachineFactory::FakeMachineFactory(Context& context) : context_(context) {
  context_.makeMachine = [this](const VirtualMachineConfiguration& configuration) {
    auto machine = std::make_shared<FakeMachine>(configuration, next);
    made.push_back(machine);
    return machine;
  };
}

FakeMachineFactory::~FakeMachineFactory() {
  context_.makeMachine = nullptr;
}

}  // namespace tavrin::test
