#pragma once
// One bridged connection: an accepted loopback TCP socket and a vsock connection,
// copied both ways on two threads of its own. Each host keeps the live ones in a table of
// its own, so that the VM runtime cuts its own connections, and only those, when the guest
// goes away.
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/VirtioSocket.h"

namespace tavrin {

class Pipe2;

// The live connections of one host's bridges. Any thread.
class BridgedConnections {
 public:
  BridgedConnections() = default;
  BridgedConnections(const BridgedConnections&) = delete;
  BridgedConnections& operator=(const BridgedConnections&) = delete;

  // Shuts every live connection down and logs how many there were.
  void dropAll();
  // Connections whose copy threads have not both finished.
  size_t liveCount() const;

 private:
  friend class Pipe2;
  mutable std::mutex lock_;
  std::unordered_map<const Pipe2*, std::shared_ptr<Pipe2>> live_;
};

class Pipe2 : public std::enable_shared_from_this<Pipe2> {
 public:
  static constexpr size_t bufferSize = 65536;
  static constexpr size_t threadStackSize = 262144;
  // The send queue asked for on the vsock side (the kernel caps it at net.core.wmem_max).
  static constexpr int vsockSendQueue = 1 << 20;

  // Both descriptors are closed by the copy thread that ends last. The pipe keeps its table
  // alive: its detached copy threads may end it after the host has let go of the table.
  Pipe2(UniqueFd tcp, std::shared_ptr<VirtioSocketConnection> conn,
        std::shared_ptr<BridgedConnections> table);
  ~Pipe2();
  Pipe2(const Pipe2&) = delete;
  Pipe2& operator=(const Pipe2&) = delete;

  // Registers the connection in its table and starts both copy threads; returns at once.
  void run();

 private:
  friend class BridgedConnections;
  bool spawn(int from, int to);
  void copy(int from, int to);
  void directionEnded();

  UniqueFd tcp_;
  std::shared_ptr<VirtioSocketConnection> conn_;
  const std::shared_ptr<BridgedConnections> table_;
  int remaining_ = 2;
  std::mutex lock_;
  bool cut_ = false;
};

}  // namespace tavrin
