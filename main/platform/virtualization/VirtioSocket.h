#pragma once
// The machine's vsock device as the host sees it: connections to guest ports and
// listeners for ports the guest connects to. Backends implement VirtioSocketDevice.
// The device's calls, its completions and the listener's delegate: the main loop. A connection's
// descriptor is used by whoever holds it (a bridge's copy threads, a worker).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Status.h"
#include "base/UniqueFd.h"

namespace tavrin {

// One vsock connection. Owns its descriptor until close() or takeDescriptor().
class VirtioSocketConnection {
 public:
  VirtioSocketConnection(int fd, uint32_t destinationPort, uint32_t sourcePort)
      : fd_(fd), destinationPort_(destinationPort), sourcePort_(sourcePort) {}
  VirtioSocketConnection(const VirtioSocketConnection&) = delete;
  VirtioSocketConnection& operator=(const VirtioSocketConnection&) = delete;

  int fileDescriptor() const { return fd_.get(); }
  uint32_t destinationPort() const { return destinationPort_; }
  uint32_t sourcePort() const { return sourcePort_; }
  // Closes the descriptor once; later calls do nothing.
  void close() { fd_.reset(); }
  // Hands the descriptor to the caller, who closes it; the connection no longer will.
  int takeDescriptor() { return fd_.release(); }

 private:
  UniqueFd fd_;
  uint32_t destinationPort_;
  uint32_t sourcePort_;
};

// Decides on connections the guest opens to a host port. Called on the main loop.
class VirtioSocketListenerDelegate {
 public:
  virtual ~VirtioSocketListenerDelegate() = default;
  virtual bool shouldAcceptNewConnection(std::shared_ptr<VirtioSocketConnection> connection) = 0;
};

class VirtioSocketDevice {
 public:
  using ConnectCompletion = std::function<void(Result<std::shared_ptr<VirtioSocketConnection>> connection)>;
  virtual ~VirtioSocketDevice() = default;
  // Connects to a guest port; the completion runs on the main loop with a connection or an error text.
  virtual void connect(uint32_t port, ConnectCompletion completion) = 0;
  // The delegate is held weakly; connections reach it on the main loop.
  virtual void setSocketListener(std::weak_ptr<VirtioSocketListenerDelegate> delegate, uint32_t port) = 0;
  virtual void removeSocketListener(uint32_t port) = 0;
};

}  // namespace tavrin
