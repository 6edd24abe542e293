// The suites that bind the host's fixed loopback ports can run side by side when each test
// process has a network of its own: ctest asks for one through the environment (CMakeLists.txt),
// and it is entered before main, while the process has a single thread.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool enterOwnNetwork() {
  const char* wanted = std::getenv("TAVRIN_TEST_OWN_NETWORK");
  if (!wanted || std::strcmp(wanted, "1") != 0) return false;
  // Without it these tests would share ports with their neighbours: stop rather than collide.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "cannot enter a network namespace of its own: %s\n", std::strerror(errno));
    std::exit(1);
  }
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
  if (s >= 0) ::close(s);
  if (!up) {
    std::fprintf(stderr, "cannot bring up loopback in its own network: %s\n", std::strerror(errno));
    std::exit(1);
  }
  return true;
}

const bool ownNetwork = enterOwnNetwork();

}  // namespace
