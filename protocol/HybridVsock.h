#pragma once
// The Unix-socket form of vsock that the simulated machine speaks (the "hybrid vsock" of
// firecracker and cloud-hypervisor), shared by the host's backend and tavrin-guest.
//   host to guest port P: connect to <dir>/vsock.sock, send "CONNECT P\n", read "OK <n>\n";
//     after that line the socket is the connection, and the guest service may speak first.
//   guest to host port P: connect to <dir>/vsock.sock_P.
// Any thread; the handshakes block, connectToGuest up to its timeout.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/Status.h"
#include "base/UniqueFd.h"

namespace tavrin::HybridVsock {

std::filesystem::path guestSocket(const std::filesystem::path& dir);                // <dir>/vsock.sock
std::filesystem::path hostSocket(const std::filesystem::path& dir, uint32_t port);  // <dir>/vsock.sock_P

// Longest path a Unix socket address holds.
constexpr size_t maxSocketPath = 107;

// Connects a stream socket (close-on-exec) to path. Failed with the errno as the code and its
// text (strerror) as the message.
Result<UniqueFd> connectUnix(const std::filesystem::path& path);
// Binds and listens (close-on-exec), replacing a stale socket file. Failed as connectUnix fails.
Result<UniqueFd> listenUnix(const std::filesystem::path& path, int backlog = 64);

// Reads one line up to its line feed, one byte at a time so nothing past it is consumed.
// Failed on end of stream, a read error (its errno as the code) or a line longer than maxLength.
Result<std::string> readLine(int fd, size_t maxLength = 64);

// "CONNECT <port>\n" and "OK <assigned port>\n", as they go on the wire.
std::string connectLine(uint32_t port);
std::string okLine(uint32_t assignedPort);
// "CONNECT <port>" / "OK <n>" (without line feed) to the number; absent when malformed.
std::optional<uint32_t> parseConnect(const std::string& line);
std::optional<uint32_t> parseOK(const std::string& line);

// A connection to a guest port after its handshake, with the port the guest assigned to our end.
struct GuestConnection {
  UniqueFd fd;
  uint32_t assignedPort = 0;
};

// Host side: the handshake to guest port `port`; failed with the sentence the host shows
// ("Connection to guest port P failed: …" or "… was refused."). Waits at most timeoutSeconds
// for the guest's answer.
Result<GuestConnection> connectToGuest(const std::filesystem::path& dir, uint32_t port,
                                       double timeoutSeconds = 10);

}  // namespace tavrin::HybridVsock
