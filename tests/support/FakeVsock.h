#pragma once
// The socket device of tests: a guest port is a function that serves the guest side of a
// Unix socket pair on a thread of its own; a connection to a port without one is refused,
// or, when the device records, kept for the test to read what the host wrote.
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/UniqueFd.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/virtualization/VirtioSocket.h"

namespace tavrin::test {

class FakeVirtioSocketDevice : public VirtioSocketDevice {
 public:
  // Runs on a thread of its own with the guest's end, which it must close.
  using Service = std::function<void(int fd)>;
  enum class Unserved { refuse, record };

  // Completions and listener calls are posted to loop.
  explicit FakeVirtioSocketDevice(std::shared_ptr<RunLoop> loop, Unserved unserved = Unserved::refuse)
      : loop_(std::move(loop)), unserved_(unserved) {}
  ~FakeVirtioSocketDevice() override;

  void serve(uint32_t port, Service service);
  void connect(uint32_t port, ConnectCompletion completion) override;
  void setSocketListener(std::weak_ptr<VirtioSocketListenerDelegate> delegate, uint32_t port) override;
  void removeSocketListener(uint32_t port) override;

  // The guest connects to a host port: the host's end goes to the listener on the main
  // loop; the guest's end is returned (-1 when no listener is registered).
  int guestConnect(uint32_t port);
  // The listener registered for a host port, or null.
  std::shared_ptr<VirtioSocketListenerDelegate> listener(uint32_t port);

  // Every connection refused, as a guest that is not listening.
  bool refuseConnections = false;
  std::atomic<int> connects{0};
  std::atomic<int> refused{0};
  // Main loop only: every port asked for, in order.
  std::vector<uint32_t> connectedPorts;

  // Recorded connections: the guest's ends (owned, non-blocking), a hook run after each
  // completion was posted, and everything the host wrote on connection i so far (and
  // whether it closed it).
  std::vector<int> guestEnds;
  std::function<void(uint32_t port, int guestFd)> onConnect;
  std::string received(size_t i, bool* closed = nullptr);

 private:
  const std::shared_ptr<RunLoop> loop_;
  const Unserved unserved_;
  std::mutex mutex_;
  std::map<uint32_t, Service> services_;
  std::map<uint32_t, std::weak_ptr<VirtioSocketListenerDelegate>> listeners_;
  std::vector<std::string> receivedBytes_;
};

// Ready-made guest services.
FakeVirtioSocketDevice::Service echoService();
// Reads to end of stream, then writes the reply and closes.
FakeVirtioSocketDevice::Service replyAfterEOF(std::string reply);
// Writes the bytes at once, then closes without reading.
FakeVirtioSocketDevice::Service speakFirstAndClose(std::string bytes);

// Sends all bytes; false on failure.
// Reads until end of stream (or error).
std::string readAll(int fd);

// The host log of the current support folder (created when missing).
std::string hostLog();
void clearHostLog();

// Open descriptors and threads of this process.
size_t openDescriptorCount();
size_t threadCount();

}  // namespace tavrin::test
