#pragma once
// One bridged connection: an accepted loopback TCP socket and a vsock connection,
// copied both ways on two threads of its own. Each host keeps the live ones in a table of
// its own, so that the VM runtime cuts its own connections, and only those, when the guest
// goes away.
// Made and started on the main loop; the table from any thread.
#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/virtualization/VirtioSocket.h"

namespace tavrin {

class Pipe2;

// A joinable thread with a stack of a given size, which std::thread cannot ask for. Joined
// at its end; never by itself.
class CopyThread {
 public:
  CopyThread() = default;
  ~CopyThread() { join(); }
  CopyThread(CopyThread&& other) noexcept;
  CopyThread& operator=(CopyThread&& other) noexcept;
  CopyThread(const CopyThread&) = delete;
  CopyThread& operator=(const CopyThread&) = delete;

  bool start(void* (*body)(void*), void* arg, size_t stackSize);
  void join();

 private:
  pthread_t id_{};
  bool joinable_ = false;
};

// The live connections of one host's bridges, and the owner of their copy threads: every
// thread is joined, by the next connection's last thread to end or by the table's end.
// Any thread; never let go of for the last time on a copy thread (its end waits for them).
class BridgedConnections {
 public:
  BridgedConnections() = default;
  // Cuts what is still live and waits for every copy thread.
  ~BridgedConnections();
  BridgedConnections(const BridgedConnections&) = delete;
  BridgedConnections& operator=(const BridgedConnections&) = delete;

  // Shuts every live connection down and logs how many there were.
  void dropAll();
  // Connections whose copy threads have not both finished.
  size_t liveCount() const;

 private:
  friend class Pipe2;
  struct Retired {
    std::shared_ptr<Pipe2> pipe;  // the table's reference to it
    CopyThread previous;          // the thread it held before, for the caller to join
  };
  // Takes the ended connection out of the table and keeps its last thread, the caller,
  // in place of the one it held.
  Retired retire(const Pipe2* pipe, CopyThread ending);
  void cut(const std::shared_ptr<Pipe2>& pipe);
  // Shuts down every live connection; how many there were.
  size_t cutLive();

  mutable std::mutex lock_;
  std::condition_variable drained_;
  std::unordered_map<const Pipe2*, std::shared_ptr<Pipe2>> live_;
  // The last thread of the connection that ended most recently: it has left every lock
  // and is returning.
  CopyThread ended_;
};

class Pipe2 : public std::enable_shared_from_this<Pipe2> {
 public:
  static constexpr size_t bufferSize = 65536;
  static constexpr size_t threadStackSize = 262144;
  // The send queue asked for on the vsock side (the kernel caps it at net.core.wmem_max).
  static constexpr int vsockSendQueue = 1 << 20;

  // Both descriptors are closed by the copy thread that ends last. The table outlives the
  // copy threads: its end waits for them.
  Pipe2(UniqueFd tcp, std::shared_ptr<VirtioSocketConnection> conn, BridgedConnections& table);
  ~Pipe2();
  Pipe2(const Pipe2&) = delete;
  Pipe2& operator=(const Pipe2&) = delete;

  // Registers the connection in its table and starts both copy threads; returns at once.
  void run();

 private:
  friend class BridgedConnections;
  bool spawn(int direction, int from, int to);
  void copy(int direction, int from, int to);
  void directionEnded(int direction);

  UniqueFd tcp_;
  std::shared_ptr<VirtioSocketConnection> conn_;
  BridgedConnections& table_;
  int remaining_ = 2;
  std::mutex lock_;
  bool cut_ = false;
  // The copy threads, to and from the guest; held under lock_.
  CopyThread threads_[2];
};

}  // namespace tavrin
