#pragma once
// One boot's private folder (0700, <prefix>XXXXXX under the runtime folder) and the
// machine's vsock device in the hybrid Unix-socket form that lives in it: host to guest
// through <folder>/vsock.sock and its CONNECT/OK line, guest to host through a listener at
// <folder>/vsock.sock_P for each registered port. Both machine backends use it: the
// simulated guest serves vsock.sock itself; for the qemu machine the host's vhost-user
// vsock backend does.
// Any thread (a lock guards the folder and its listeners); completions and the guest's connections
// reach the caller on the main loop.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/LogSink.h"
#include "base/Status.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/virtualization/HybridVsockConnector.h"
#include "platform/virtualization/VirtioSocket.h"

namespace tavrin {

class HybridVsockDevice : public VirtioSocketDevice {
 public:
  // folderPrefix: how the folders of this program's boots begin (the app's "tavrin-vm-"), so
  // that stale ones of its own are known. log: where a listener that cannot be set up is reported.
  HybridVsockDevice(std::shared_ptr<RunLoop> loop, std::string folderPrefix, LogSink::Writer log = {});
  ~HybridVsockDevice() override;

  // Makes the folder on first use (clearing away those of hosts that have ended); failed with
  // why not.
  Status ensureFolder();
  // Empty until made.
  std::filesystem::path folder() const;
  // Connections to the guest are refused until the machine says its guest runs.
  void setGuestRunning(bool running) { guestRunning_ = running; }
  // Ends the listeners and removes the folder. Once; later listeners are refused.
  void close();

  void connect(uint32_t port, ConnectCompletion completion) override;
  void setSocketListener(std::weak_ptr<VirtioSocketListenerDelegate> delegate, uint32_t port) override;
  void removeSocketListener(uint32_t port) override;

 private:
  struct Listener;
  Status ensureFolderLocked();
  std::unique_ptr<Listener> takeListenerLocked(uint32_t port);
  static void finish(std::unique_ptr<Listener> listener);

  std::shared_ptr<RunLoop> loop_;
  const std::string folderPrefix_;
  const LogSink::Writer log_;
  std::shared_ptr<HybridVsockConnector> connector_;
  mutable std::mutex mutex_;
  std::filesystem::path folder_;
  bool closed_ = false;
  std::atomic<bool> guestRunning_{false};
  std::vector<std::unique_ptr<Listener>> listeners_;
};

}  // namespace tavrin
