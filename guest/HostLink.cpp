// tavrin-guest host-link --vsock DIR REQUEST...: sends one request to the host link port
// (as the guest's own services do) and prints the host's reply.
#include "HostLink.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "VsockServer.h"
#include "protocol/GuestServices.h"
#include "protocol/HybridVsock.h"

namespace tavrin::guest {

int hostLink(const std::vector<std::string>& args) {
  std::string dir;
  std::string request;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--vsock" && i + 1 < args.size()) {
      dir = args[++i];
      continue;
    }
    if (!request.empty()) request += ' ';
    request += args[i];
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: tavrin-guest host-link --vsock DIR REQUEST...\n");
    return 2;
  }
  auto connected = HybridVsock::connectUnix(HybridVsock::hostSocket(dir, GuestServices::hostLink.port));
  if (!connected) {
    std::fprintf(stderr, "tavrin-guest: host link: %s\n", connected.message().c_str());
    return 1;
  }
  int fd = connected->release();
  Vsock::writeAll(fd, request + "\n");
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  return !reply.empty() && reply.back() == '\n' ? 0 : 1;
}

}  // namespace tavrin::guest
