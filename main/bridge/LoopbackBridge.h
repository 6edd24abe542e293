#pragma once
// A fixed TCP port on 127.0.0.1 forwarded to one guest vsock port, through whichever
// machine the controller holds when a connection arrives.
// Main loop only; the copying is Pipe2's.
#include <cstdint>
#include <functional>
#include <memory>

#include "base/UniqueFd.h"
#include "base/WeakSelf.h"
#include "bridge/Pipe2.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/virtualization/VirtioSocket.h"

namespace tavrin {

class LoopbackBridge {
 public:
  // The current machine's socket device, or nothing when no machine runs (or the
  // controller is gone). Asked on the main loop for every accepted connection.
  using DeviceSource = std::function<std::shared_ptr<VirtioSocketDevice>()>;

  // Accepted connections are handed to loop for their connect step; their pipes go into
  // connections, the table of the host that owns the bridge (one of its own when not given).
  LoopbackBridge(std::shared_ptr<RunLoop> loop, uint16_t hostPort, uint32_t guestPort, DeviceSource vm,
                 std::shared_ptr<BridgedConnections> connections = std::make_shared<BridgedConnections>());
  // The host keeps its bridges for its whole life; tests end theirs here.
  ~LoopbackBridge();
  LoopbackBridge(const LoopbackBridge&) = delete;
  LoopbackBridge& operator=(const LoopbackBridge&) = delete;

  // Main thread. True when listening (now or already); false when bind or listen failed.
  bool start();

  const uint16_t hostPort;
  const uint32_t guestPort;
  int fd() const { return fd_.get(); }
  int lastErrno() const { return lastErrno_; }
  bool isBound() const { return bool(fd_); }
  const std::shared_ptr<BridgedConnections>& connections() const { return connections_; }

  // The connect step for one accepted socket (main loop).
  static void connect(UniqueFd accepted, uint32_t guestPort, const DeviceSource& vm,
                      std::shared_ptr<BridgedConnections> connections);

 private:
  void listenOn();
  void acceptClients();

  std::shared_ptr<RunLoop> loop_;
  DeviceSource vm_;
  std::shared_ptr<BridgedConnections> connections_;
  UniqueFd fd_;
  int lastErrno_ = 0;
  std::shared_ptr<Watch> accepting_;
  std::shared_ptr<Timer> pause_;
  WeakSelf<LoopbackBridge> self_{this};
};

}  // namespace tavrin
