#pragma once
// The host's own vhost-user-vsock device: QEMU connects to it for the guest's vsock device,
// and it exposes the guest's vsock as the hybrid Unix sockets the rest of the host speaks.
// No thread of its own: served on the loop it is given, where it is started, told of the driver and
// ended; holdings() from any thread.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/Status.h"
#include "platform/dispatch/RunLoop.h"

namespace tavrin {

class VhostUserVsock {
 public:
  // Listens at `socketPath` for QEMU's vhost-user connection (QEMU is the client:
  // -chardev socket,id=vsk,path=<socketPath> -device vhost-user-vsock-pci,chardev=vsk),
  // gives the guest CID `guestCid` through the device config, and exposes the guest's vsock as the
  // hybrid Unix sockets in `vsockDir`: it listens at vsockDir/"vsock.sock" (a host client writes
  // "CONNECT P\n", gets "OK <n>\n" once the guest accepts on port P, or a close when it refuses),
  // and a guest connection to the host (CID 2) port P is connected to vsockDir/"vsock.sock_P"
  // (reset to the guest when nothing listens there). Fails when it cannot listen.
  // `log` gets one plain line for each thing worth a log line (a guest cut off, QEMU gone).
  // Served on `loop`, whose clock also times the connections; it ends there.
  static Result<std::unique_ptr<VhostUserVsock>> start(std::shared_ptr<RunLoop> loop,
                                                       const std::filesystem::path& socketPath,
                                                       const std::filesystem::path& vsockDir,
                                                       uint64_t guestCid,
                                                       std::function<void(const std::string&)> log);
  ~VhostUserVsock();  // leaves the loop, closes every socket, unmaps guest memory

  // What the device holds for the guest's connections, as of its last turn.
  struct Holdings {
    size_t connections = 0;
    size_t bytesBuffered = 0;  // from the guest, not yet taken by the Unix side
  };
  Holdings holdings() const;

  // Once, on the loop, when the guest's driver has set up the device's receive and send rings
  // (the end of the handshake a booting guest makes). Loop thread only.
  void onGuestDriverStarted(std::function<void()> started);

 private:
  struct Device;
  explicit VhostUserVsock(std::shared_ptr<Device> device);
  std::shared_ptr<Device> device_;
};

}  // namespace tavrin
