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

namespace tavrin::HybridVsock {

std::filesystem::path guestSocket(const std::filesystem::path& dir);                // <dir>/vsock.sock
std::filesystem::path hostSocket(const std::filesystem::path& dir, uint32_t port);  // <dir>/vsock.sock_P

// Longest path a Unix socket address holds.
constexpr size_t maxSocketPath = 107;

// Connects a stream socket (close-on-exec) to path. -1 with errno set on failure.
int connectUnix(const std::filesystem::path& path);
// Binds and listens (close-on-exec), replacing a stale socket file. -1 with errno on failure.
int listenUnix(const std::filesystem::path& path, int backlog = 64);

// Reads one line up to its line feed, one byte at a time so nothing past it is consumed.
// Absent on end of stream, error, or a line longer than maxLength.
std::optional<std::string> readLine(int fd, size_t maxLength = 64);

// "CONNECT <port>\n" and "OK <assigned port>\n", as they go on the wire.
std::string connectLine(uint32_t port);
std::string okLine(uint32_t assignedPort);
// "CONNECT <port>" / "OK <n>" (without line feed) to the number; absent when malformed.
std::optional<uint32_t> parseConnect(const std::string& line);
std::optional<uint32_t> parseOK(const std::string& line);

// Host side: the handshake to guest port `port`. Returns the connected descriptor, or -1
// with `error` set. Waits at most timeoutSeconds for the guest's answer.
int connectToGuest(const std::filesystem::path& dir, uint32_t port, std::string& error,
                   uint32_t* assignedPort = nullptr, double timeoutSeconds = 10);

}  // namespace tavrin::HybridVsock
