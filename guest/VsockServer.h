#pragma once
// The guest's end of vsock, in one of two forms behind the same calls:
//  - the hybrid Unix form of the simulated machine: it serves <vsock dir>/vsock.sock, answers
//    "CONNECT P" with "OK n" for the ports it serves and refuses every other port (closes
//    without an answer);
//  - real AF_VSOCK in a real guest: a listener on each registered port, any CID; the host
//    is CID 2.
// Each accepted connection runs its port's handler on a thread of its own (Threads.h).
// Any thread: a lock guards the ports.
#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/Status.h"

namespace tavrin::guest::Vsock {

// Owns fd and closes it when done.
using Handler = std::function<void(int fd)>;

// Registers before or after serve(); a port answers only once services are up.
void registerPort(uint32_t port, Handler handler);
// Listens and accepts on a thread of its own. The error's text and code are errno's when the
// socket or its thread cannot be made.
Status serve(const std::filesystem::path& dir);
// Real vsock: listens on every port registered so far and on each registered later. An error
// as serve()'s when a listener cannot be made.
Status serveVsock();
// Until then every port is refused, as while the system boots.
void setServicesUp(bool up);
// Closes the listening socket and removes it.
void shutdown();

// Opens a connection to the host's port (e.g. the host link). -1 with errno on failure.
int connectToHost(uint32_t port);

// Reads until the peer closes, a line feed (kept out), or max bytes. For line commands.
std::string readCommand(int fd, size_t max = 65536);
// Writes all of bytes through short and interrupted writes: sockets without SIGPIPE,
// the console and files plainly.
void writeAll(int fd, const std::string& bytes);

}  // namespace tavrin::guest::Vsock
