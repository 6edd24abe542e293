#include "basics/TavrinLoopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "base/UniqueFd.h"
#include "basics/StateFiles.h"
#include "basics/TavrinShared.h"

namespace tavrin {

namespace TavrinLoopback {

Result<int32_t> listen(uint16_t port) {
  auto failed = [port] {
    int e = errno;
    return Status::error("listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(e), e);
  };
  // Close-on-exec: the guest runs as our child and must not hold the host's ports.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failed();
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // As long a queue as the system allows (the kernel caps any backlog at net.core.somaxconn): a
  // burst of connections then waits in it instead of in SYN retries of a second and more.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), std::numeric_limits<int>::max()) != 0)
    return failed();
  return fd.release();
}

std::string failure(uint16_t port, int32_t errnum) {
  if (errnum == EADDRINUSE) return takenText;
  return "Tavrin couldn't open its local port " + std::to_string(port) + " (error " + std::to_string(errnum) +
         ").";
}

// Matches the whole text, so it recognises only an unaltered takenText.
bool isTaken(const std::string& text) {
  return text == takenText;
}

namespace {

// A pid that does not fit a signed 32-bit number is treated as no pid at all.
std::optional<int32_t> pidOf(const nlohmann::json& value) {
  constexpr auto lo = std::numeric_limits<int32_t>::min();
  constexpr auto hi = std::numeric_limits<int32_t>::max();
  // Must come before the integer test, which is also true for unsigned values:
  // 18446744073709551615 read as int64_t would turn into -1.
  if (value.is_number_unsigned()) {
    auto v = value.get<uint64_t>();
    if (v <= static_cast<uint64_t>(hi)) return static_cast<int32_t>(v);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    auto v = value.get<int64_t>();
    if (v >= lo && v <= hi) return static_cast<int32_t>(v);
    return std::nullopt;
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    // The fraction is dropped, so 412.9 gives 412. The range check must precede the cast, which is
    // undefined for values that do not fit.
    d = std::trunc(d);
    if (d < lo || d > hi) return std::nullopt;
    return static_cast<int32_t>(d);
  }
  return std::nullopt;
}

}  // namespace

Access access(const nlohmann::json& status, const std::function<bool(int32_t pid)>& alive) {
  if (!status.is_object() || status.empty()) return Access::notYet();
  auto it = status.find("pid");
  if (it == status.end()) return Access::notYet();
  auto pid = pidOf(*it);
  // A status file outlives its writer, so a dead pid means nobody has reported yet.
  if (!pid || *pid <= 0 || !alive(*pid)) return Access::notYet();
  auto loop = status.find("loopback");
  if (loop != status.end() && loop->is_string() && loop->get<std::string>() == taken) {
    auto err = status.find("error");
    if (err != status.end() && err->is_string() && !err->get<std::string>().empty())
      return Access::makeTaken(err->get<std::string>());
    return Access::makeTaken(takenText);
  }
  // Any other loopback value, or none, counts as ours.
  return Access::ours();
}

bool processAlive(int32_t pid) {
  // Zero and negative pids address process groups in kill, so they are refused first. A process we
  // may not signal counts as not alive.
  return pid > 0 && ::kill(pid, 0) == 0;
}

}  // namespace TavrinLoopback

namespace TavrinShared {

TavrinLoopback::Access loopbackAccess() {
  return TavrinLoopback::access(StateFiles::read(statusFile()), TavrinLoopback::processAlive);
}

}  // namespace TavrinShared

}  // namespace tavrin
