#include "bridge/LoopbackBridge.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "basics/Log.h"
#include "basics/TavrinLoopback.h"
#include "bridge/Pipe2.h"
#include "platform/RunLoop.h"

namespace tavrin {

LoopbackBridge::LoopbackBridge(std::shared_ptr<RunLoop> loop, uint16_t hostPort, uint32_t guestPort,
                               DeviceSource vm, std::shared_ptr<BridgedConnections> connections)
    : hostPort(hostPort),
      guestPort(guestPort),
      loop_(std::move(loop)),
      vm_(std::move(vm)),
      connections_(std::move(connections)) {}

LoopbackBridge::~LoopbackBridge() {
  if (!fd_) return;
  stop_->store(true);
  // Wakes the blocked accept; the thread then leaves its loop, and only then is the socket closed.
  ::shutdown(fd_.get(), SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  fd_.reset();
}

bool LoopbackBridge::start() {
  if (fd_) return true;
  auto [fd, err] = TavrinLoopback::listen(hostPort);
  if (fd < 0) {
    lastErrno_ = err;
    log("bridge " + std::to_string(hostPort) + ": bind/listen failed errno=" + std::to_string(err));
    return false;
  }
  fd_.reset(fd);
  lastErrno_ = 0;
  log("bridge 127.0.0.1:" + std::to_string(hostPort) + " -> guest vsock " + std::to_string(guestPort));
  acceptThread_ = std::thread(acceptLoop, loop_, fd, guestPort, vm_, connections_, stop_);
  return true;
}

void LoopbackBridge::acceptLoop(std::shared_ptr<RunLoop> loop, int fd, uint32_t guestPort, DeviceSource vm,
                                std::shared_ptr<BridgedConnections> connections,
                                std::shared_ptr<std::atomic<bool>> stop) {
  while (!stop->load()) {
    auto client = std::make_shared<UniqueFd>(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!*client) {
      if (stop->load()) break;
      // Out of descriptors or memory: a short pause instead of spinning until some are freed.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    int one = 1;
    ::setsockopt(client->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Owned by the task: a loop that ends before running it still closes the socket.
    loop->post(
        [client, guestPort, vm, connections] { connect(std::move(*client), guestPort, vm, connections); });
  }
}

void LoopbackBridge::connect(UniqueFd accepted, uint32_t guestPort, const DeviceSource& vm,
                             std::shared_ptr<BridgedConnections> connections) {
  std::shared_ptr<VirtioSocketDevice> device = vm ? vm() : nullptr;
  if (!device) return;
  // Closed with the completion when it never hands the socket on.
  auto tcp = std::make_shared<UniqueFd>(std::move(accepted));
  device->connect(guestPort, [tcp, connections](std::shared_ptr<VirtioSocketConnection> conn,
                                                std::optional<std::string> error) {
    if (error || !conn || conn->fileDescriptor() < 0) {
      tcp->reset();
      return;
    }
    std::make_shared<Pipe2>(std::move(*tcp), std::move(conn), connections)->run();
  });
}

}  // namespace tavrin
