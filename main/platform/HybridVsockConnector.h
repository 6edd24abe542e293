#pragma once
// The host's handshakes to guest ports over the hybrid vsock socket, all on one thread of
// their own: a paused guest or a burst of browser connections keeps no worker waiting, so
// the other work of the host never queues behind a guest that does not answer.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace tavrin::HybridVsockConnector {

// fd >= 0 (blocking, close-on-exec; the callee owns it) with the port the guest assigned,
// or -1 with the error text. Runs on the connector's thread: hand the result on, do no work.
using Done = std::function<void(int fd, uint32_t assignedPort, const std::string& error)>;

// Connects to <dir>/vsock.sock, sends "CONNECT port" and waits up to timeoutSeconds for
// "OK n" (a full backlog is retried until then).
void connect(const std::filesystem::path& dir, uint32_t port, double timeoutSeconds, Done done);

}  // namespace tavrin::HybridVsockConnector
