#pragma once
// The host's handshakes to guest ports over the hybrid vsock socket, watched on the main loop:
// a paused guest or a burst of browser connections keeps no worker waiting, so the other work
// of the host never queues behind a guest that does not answer. Owned by the machine's vsock
// device; it ends with its owner.
// connect() from any thread; close() and the answers on the main loop.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/Status.h"
#include "platform/dispatch/RunLoop.h"

namespace tavrin {

class HybridVsockConnector : public std::enable_shared_from_this<HybridVsockConnector> {
 public:
  // fd: blocking, close-on-exec; the callee owns it.
  struct Handshake {
    int fd = -1;
    uint32_t assignedPort = 0;
  };
  // The socket with the port the guest assigned, or the error text. Runs on the loop.
  using Done = std::function<void(Result<Handshake> handshake)>;

  static std::shared_ptr<HybridVsockConnector> make(std::shared_ptr<RunLoop> loop);
  ~HybridVsockConnector();

  // Connects to <dir>/vsock.sock, sends "CONNECT port" and waits up to timeoutSeconds of the
  // loop's clock for "OK n" (a full backlog is retried until then). Safe from any thread.
  void connect(const std::filesystem::path& dir, uint32_t port, double timeoutSeconds, Done done);
  // Refuses what is in flight and every later connect. Main thread.
  void close();
  size_t inFlight() const { return pending_.size(); }

 private:
  struct Attempt;
  explicit HybridVsockConnector(std::shared_ptr<RunLoop> loop) : loop_(std::move(loop)) {}
  void start(std::shared_ptr<Attempt> attempt);
  void begin(uint64_t id);
  void readable(uint64_t id);
  void finish(uint64_t id, int fd, uint32_t assigned, const std::string& error);

  std::shared_ptr<RunLoop> loop_;
  std::map<uint64_t, std::shared_ptr<Attempt>> pending_;  // main thread
  uint64_t nextId_ = 1;
  bool closed_ = false;
};

}  // namespace tavrin
