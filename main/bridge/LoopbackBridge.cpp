#include "bridge/LoopbackBridge.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "basics/Log.h"
#include "basics/TavrinLoopback.h"
#include "bridge/Pipe2.h"
#include "platform/dispatch/RunLoop.h"

namespace tavrin {

LoopbackBridge::LoopbackBridge(std::shared_ptr<RunLoop> loop, uint16_t hostPort, uint32_t guestPort,
                               DeviceSource vm, std::shared_ptr<BridgedConnections> connections)
    : hostPort(hostPort),
      guestPort(guestPort),
      loop_(std::move(loop)),
      vm_(std::move(vm)),
      connections_(std::move(connections)) {}

LoopbackBridge::~LoopbackBridge() {
  self_.forget();
  if (accepting_) accepting_->cancel();
  if (pause_) pause_->invalidate();
  fd_.reset();
}

bool LoopbackBridge::start() {
  if (fd_) return true;
  auto listened = TavrinLoopback::listen(hostPort);
  if (!listened) {
    lastErrno_ = listened.status().code();
    log("bridge " + std::to_string(hostPort) + ": bind/listen failed errno=" + std::to_string(lastErrno_));
    return false;
  }
  const int fd = *listened;
  fd_.reset(fd);
  // A connection that goes away between the wake-up and the accept must not block the loop.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  lastErrno_ = 0;
  log("bridge 127.0.0.1:" + std::to_string(hostPort) + " -> guest vsock " + std::to_string(guestPort));
  listenOn();
  return true;
}

void LoopbackBridge::listenOn() {
  accepting_ = loop_->watch(fd_.get(), WatchMode::repeating,
                            self_.bind([](LoopbackBridge& bridge) { bridge.acceptClients(); }));
}

void LoopbackBridge::acceptClients() {
  for (;;) {
    UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: the waiting connection keeps the socket readable, so
      // stop watching for a short pause instead of spinning until some are freed.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        accepting_->cancel();
        pause_ = loop_->after(0.02, self_.bind([](LoopbackBridge& bridge) { bridge.listenOn(); }));
      }
      return;
    }
    int one = 1;
    ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The connect step is a task of its own, which owns the socket: a loop that ends before
    // running it still closes it.
    auto owned = std::make_shared<UniqueFd>(std::move(client));
    loop_->post([owned, port = guestPort, vm = vm_, connections = connections_] {
      connect(std::move(*owned), port, vm, connections);
    });
  }
}

void LoopbackBridge::connect(UniqueFd accepted, uint32_t guestPort, const DeviceSource& vm,
                             std::shared_ptr<BridgedConnections> connections) {
  std::shared_ptr<VirtioSocketDevice> device = vm ? vm() : nullptr;
  if (!device) return;
  // Closed with the completion when it never hands the socket on.
  auto tcp = std::make_shared<UniqueFd>(std::move(accepted));
  device->connect(guestPort, [tcp, connections](Result<std::shared_ptr<VirtioSocketConnection>> conn) {
    if (!conn || !*conn || (*conn)->fileDescriptor() < 0) {
      tcp->reset();
      return;
    }
    std::make_shared<Pipe2>(std::move(*tcp), std::move(*conn), *connections)->run();
  });
}

}  // namespace tavrin
