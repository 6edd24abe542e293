// A burst of idle browser connections through the bundled host's loopback bridge into the
// simulated guest's web service: held, then closed. Figures: the host's and the guest's peak
// threads, descriptors and resident memory while held, whether the health page answers during
// the burst and right after it, and how long host and guest take to come back to rest; and the
// rate at which the host accepts the burst, beside socat's (backlog 1,024) for the same burst.
//   bench_connection_burst [connections, default 3000] [hold seconds, default 20]
// Run it under flock /tmp/tavrin-ports.lock: it binds the host's fixed loopback ports.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchCommon.h"
#include "platform/foundation/Process.h"
#include "support/Loopback.h"

using namespace tavrin;
namespace fs = std::filesystem;
using namespace tavrin::bench;

namespace {

struct Usage {
  int threads = 0, fds = 0;
  long rssMiB = 0;
  // Takes each figure's maximum on its own, so a peak can mix moments: {10, 50, 100} and {12, 40,
  // 90} give {12, 50, 100}.
  Usage max(const Usage& o) const {
    return {std::max(threads, o.threads), std::max(fds, o.fds), std::max(rssMiB, o.rssMiB)};
  }
};

// An error ends the count without throwing, so the folder of a process that has gone counts as 0.
int entries(const fs::path& folder) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// In /proc, task has one entry for each thread and fd one for each open descriptor, so counting
// entries gives both figures.
Usage usage(pid_t pid) {
  fs::path proc = "/proc/" + std::to_string(pid);
  Usage u{entries(proc / "task"), entries(proc / "fd"), 0};
  std::istringstream status(readFile(proc / "status"));
  // The kernel gives VmRSS in kB, so 204800 becomes 200 MiB. atol skips the blanks after the
  // six-character label.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) u.rssMiB = std::atol(line.c_str() + 6) / 1024;
  return u;
}

// The kernel lists children by the thread that started them, so the threads are searched in turn
// until one names a child. Returns 0 when none does.
pid_t childOf(pid_t pid) {
  std::error_code ec;
  for (auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t child;
    if (in >> child) return child;
  }
  return 0;
}

int connectLoopback(uint16_t port = 48023) {
  return test::connectLoopback(port);
}

// One GET of the health page within `seconds`: true for a 200.
bool health(double seconds) {
  int fd = connectLoopback();
  if (fd < 0) return false;
  std::string request = "GET /tavrin/health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::string answer;
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // The request is HTTP/1.0 without keep-alive, so the answer ends when the server closes. On a
    // timeout or a read error, what has arrived so far is still judged below.
    for (;;) {
      // Worked out again on each pass, so an answer that trickles in cannot stretch the time
      // limit.
      int left = static_cast<int>((deadline - Clock::now()) / std::chrono::milliseconds(1));
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // "HTTP/1.1" is eight characters, so the status must start at index 8. A " 200 " further on, as
  // in the body of a 404, does not count.
  return answer.rfind("HTTP/1.", 0) == 0 && answer.find(" 200 ") == 8;
}

// The connections waiting in the accept queue of the listener on 127.0.0.1:port (-1 for none).
long acceptQueue(uint16_t port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::istringstream table(readFile("/proc/net/tcp"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    // State 0A is a listening socket. The queues field is two eight-digit hex numbers around a
    // colon, so the receive queue starts at index 9: 00000000:0000001F means 31 waiting.
    fields >> slot >> address >> remote >> state >> queues;
    // A listener's receive queue is the count of connections not yet accepted.
    if (address == local && state == "0A" && queues.size() == 17)
      return std::stol(queues.substr(9), nullptr, 16);
  }
  return -1;
}

// The descriptors stay open until the caller closes them. Their number is still needed after that
// for the rate, so the vector is not cleared.
struct Burst {
  std::vector<int> fds;
  double seconds = 0;  // until every connection was made and taken from the accept queue
  double rate() const { return seconds > 0 ? static_cast<double>(fds.size()) / seconds : 0; }
};

// Connects one at a time and leaves out the connections that fail, so fds can hold fewer than were
// asked for.
Burst openBurst(uint16_t port, int connections) {
  Burst b;
  auto opened = Clock::now();
  for (int i = 0; i < connections; ++i)
    if (int fd = connectLoopback(port); fd >= 0) b.fds.push_back(fd);
  // The kernel completes a handshake before the program accepts it, so a successful connect does
  // not show that the listener has kept up. The clock runs on until the queue is empty, the
  // listener is gone or 120 s have passed.
  while (acceptQueue(port) > 0 && since(opened) < 120)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  b.seconds = since(opened);
  return b;
}

// socat in the host's place: each accepted connection goes to a Unix socket, as the host's go to
// the guest's, that only queues them.
Burst socatBurst(const fs::path& folder, int connections) {
  const fs::path target = folder / "socat-target.sock";
  int sink = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", target.c_str());
  // An empty Burst has a rate of 0, which main reports as socat not having run.
  if (sink < 0 || ::bind(sink, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(sink, std::numeric_limits<int>::max()) != 0)
    return {};
  constexpr uint16_t port = 48099;
  Process::Options options;
  // With fork, socat starts a child process for each connection it accepts.
  options.argv = {"socat",
                  "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,fork,reuseaddr,backlog=1024",
                  "UNIX-CONNECT:" + target.string()};
  options.output = options.error = Process::Stream::null();
  auto socat = Process::launch(options);
  Burst b;
  if (socat) {
    auto waited = Clock::now();
    // acceptQueue gives -1 until socat is listening. Connecting sooner would be refused and those
    // connections lost from the burst.
    while (acceptQueue(port) < 0 && since(waited) < 5)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    b = openBurst(port, connections);
    for (int fd : b.fds) ::close(fd);
    socat->signal(SIGTERM);
    if (!socat->waitFor(10, bench::wallClock())) socat->kill();
  }
  // socat's children end as their peers close.
  ::close(sink);
  return b;
}

void print(const char* what, const Usage& host, const Usage& guest) {
  std::printf("  %-26s host %5d threads %5d fds %5ld MiB   guest %5d threads %5d fds %4ld MiB\n", what,
              host.threads, host.fds, host.rssMiB, guest.threads, guest.fds, guest.rssMiB);
}

}  // namespace

int main(int argc, char** argv) {
  int connections = argc > 1 ? std::atoi(argv[1]) : 3000;
  double hold = argc > 2 ? std::atof(argv[2]) : 20;
  if (connections <= 0 || hold < 0) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Raises the soft limit to the hard one, as each connection of the burst holds a descriptor in
  // this process.
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  // The 64 are spare for the bench's other files, so 3,000 connections need a limit of 3,064. The
  // two bursts are never open together, so one burst's worth is enough.
  if (files.rlim_cur < static_cast<rlim_t>(connections) + 64) {
    std::printf("the descriptor limit (%llu) is below the burst\n",
                static_cast<unsigned long long>(files.rlim_cur));
    return 1;
  }
  // Goes up two levels from the executable: its own folder, then the build folder that holds it.
  fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  char tmpl[] = "/tmp/tavrin-bench-burst-XXXXXX";
  const BundledHost bundled(build, ::mkdtemp(tmpl), "simulated");
  const fs::path& home = bundled.home;
  const fs::path& data = bundled.data;
  // Called on each way out from here on. The error code keeps a failed removal from throwing.
  auto cleanup = [&] {
    std::error_code ec;
    fs::remove_all(home, ec);
  };

  if (!bundled.makeImage()) {
    std::printf("make-image failed\n");
    cleanup();
    return 1;
  }
  auto launched = bundled.launch();
  if (!launched) {
    std::printf("the host did not start: %s\n", launched.message().c_str());
    cleanup();
    return 1;
  }
  auto started = Clock::now();
  while (hostState(data) != "running" && since(started) < 60)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const pid_t host = launched->pid();
  const pid_t guest = childOf(host);
  // The wait above can also end by timing out, so the state is checked again. The health request
  // shows that the path through to the guest's web service works before anything is measured.
  if (hostState(data) != "running" || guest <= 0 || !health(5)) {
    std::printf("the host's guest is not running\n");
    launched->kill();
    cleanup();
    return 1;
  }
  // Taken before the first connection of the burst, since these are the levels that calm()
  // compares with later.
  const Usage hostRest = usage(host), guestRest = usage(guest);

  Burst opened = openBurst(48023, connections);
  const std::vector<int>& burst = opened.fds;
  const double openSeconds = opened.seconds;
  auto held = Clock::now();
  // A first sample before the loop, so a hold of 0 still has a peak to print.
  Usage hostPeak = usage(host), guestPeak = usage(guest);
  while (since(held) < hold) {
    hostPeak = hostPeak.max(usage(host));
    guestPeak = guestPeak.max(usage(guest));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Asked while the whole burst is still open. The answer is printed but does not decide the exit
  // status.
  bool during = health(2);
  for (int fd : burst) ::close(fd);
  auto ended = Clock::now();
  // Each try gets only what is left of the 2 s, and a refused try is followed by another at once.
  bool after = false;
  double answeredAfter = -1;
  while (since(ended) < 2 && !after) after = health(2 - since(ended));
  if (after) answeredAfter = since(ended);
  // At rest means within 10% plus one of the earlier level, in whole numbers: 25 threads allow 25
  // * 11 / 10 + 1 = 28. Memory and the guest's threads are printed but not waited for.
  auto calm = [&] {
    Usage h = usage(host), g = usage(guest);
    return h.threads <= hostRest.threads * 11 / 10 + 1 && h.fds <= hostRest.fds * 11 / 10 + 1 &&
           g.fds <= guestRest.fds * 11 / 10 + 1;
  };
  while (since(ended) < 120 && !calm()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // -1 stands for not recovered, and both the report and the exit status test for it.
  double recovered = calm() ? since(ended) : -1;
  Usage hostAfter = usage(host), guestAfter = usage(guest);
  bool answersAtRest = health(2);

  // The host is stopped before socat's turn, so the two do not compete for the machine. socat's
  // socket is made in home, so cleanup has to come after its burst.
  launched->signal(SIGTERM);
  if (!launched->waitFor(60, bench::wallClock())) launched->kill();
  Burst socat = socatBurst(home, connections);
  cleanup();

  std::printf(
      "%d idle connections to 127.0.0.1:48023 (%zu opened in %.2f s), held %.0f s more, then closed\n",
      connections, burst.size(), openSeconds, hold);
  print("at rest before", hostRest, guestRest);
  print("peak while held", hostPeak, guestPeak);
  print("after", hostAfter, guestAfter);
  std::printf("  health while held: %s; after the close: %s",
              during ? "200" : "no 200 (the guest is at its limit)", after ? "200" : "no answer within 2 s");
  if (after) std::printf(" in %.3f s", answeredAfter);
  // Keeps the first five characters of the number, so 3.141593 prints as 3.141.
  std::printf("\n  back within 10%% of rest (host threads and fds, guest fds): %s\n",
              recovered >= 0 ? (std::to_string(recovered).substr(0, 5) + " s after the close").c_str()
                             : "not within 120 s");
  std::printf("  health at rest afterwards: %s\n", answersAtRest ? "200" : "FAILED");
  // A socat that did not run has a rate of 0 and counts as a miss, since there is then nothing to
  // compare with.
  const bool asFast = socat.rate() > 0 && opened.rate() >= socat.rate();
  std::printf("  accepted: host %.0f connections/s (%zu in %.2f s), socat %.0f/s (%zu in %.2f s): %s\n",
              opened.rate(), burst.size(), openSeconds, socat.rate(), socat.fds.size(), socat.seconds,
              socat.rate() <= 0 ? "socat did not run"
              : asFast          ? "at least socat's"
                                : "MISS: below socat's");
  // The wait for rest lasts up to 120 s so that a slow recovery can be reported, but only one
  // within 30 s passes.
  return after && recovered >= 0 && recovered <= 30 && answersAtRest && asFast ? 0 : 1;
}
