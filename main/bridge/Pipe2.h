#pragma once
// One bridged connection: an accepted loopback TCP socket and a vsock connection,
// copied both ways on two threads of its own. A class-wide table of the live ones
// lets the VM runtime cut them all when the guest goes away.
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/VirtioSocket.h"

namespace tavrin {

class Pipe2 : public std::enable_shared_from_this<Pipe2> {
 public:
  static constexpr size_t bufferSize = 65536;
  static constexpr size_t threadStackSize = 262144;

  // Both descriptors are closed by the copy thread that ends last.
  Pipe2(UniqueFd tcp, std::shared_ptr<VirtioSocketConnection> conn);
  ~Pipe2();
  Pipe2(const Pipe2&) = delete;
  Pipe2& operator=(const Pipe2&) = delete;

  // Registers the connection and starts both copy threads; returns at once.
  void run();

  // Shuts every live connection down and logs how many there were.
  static void dropAll();
  // Connections whose copy threads have not both finished.
  static size_t liveCount();

 private:
  bool spawn(int from, int to);
  void copy(int from, int to);
  void directionEnded();

  UniqueFd tcp_;
  std::shared_ptr<VirtioSocketConnection> conn_;
  int remaining_ = 2;
  std::mutex lock_;
  bool cut_ = false;

  // Never destroyed: detached copy threads may still end a pipe while the process exits.
  static std::mutex& liveLock_;
  static std::unordered_map<const Pipe2*, std::shared_ptr<Pipe2>>& live_;
};

}  // namespace tavrin
