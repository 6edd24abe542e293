// The bundled host on each machine backend, as a user runs it: launch to "running", then
// HTTP requests at a fixed concurrency through the loopback bridge into the guest (the real
// guest's path is TCP -> bridge -> hybrid socket -> vhost-user vsock -> virtio -> AF_VSOCK;
// the simulated one's ends at the hybrid socket), then the quit.
//   bench_qemu_guest [requests] [concurrency] [backends...]   (default 5000 32 simulated qemu)
// Run it under flock /tmp/tavrin-ports.lock: it binds the host's fixed loopback ports.
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchCommon.h"
#include "platform/foundation/Process.h"

using namespace tavrin;
namespace fs = std::filesystem;
using namespace tavrin::bench;

namespace {

// One GET on a fresh connection; true for a 200.
bool get(uint16_t port, const std::string& path) {
  // Each call owns its socket from here to the close below and touches no shared state, so the
  // workers in run can call it at the same time.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The 20 s limit holds for a single read, not for the whole answer. A read that runs into it
  // returns -1 and ends the loop below, and the check then judges whatever has arrived by that
  // time.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // HTTP/1.0 without keep-alive: the server closes after its answer, and the read loop needs
    // that end of stream to finish before the timeout.
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // A short send counts as a failed request; nothing sends the rest.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      std::string answer;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
      // "HTTP/1." takes places 0 to 6 and the minor digit place 7, so in "HTTP/1.1 200 OK" the "
      // 200 " starts at 8. A 404 with " 200 " somewhere in its body is found at a later place and
      // still fails.
      ok = answer.rfind("HTTP/1.", 0) == 0 && answer.find(" 200 ") == 8;
    }
  }
  ::close(fd);
  return ok;
}

void run(const fs::path& build, const std::string& backend, int requests, int concurrency) {
  char tmpl[] = "/tmp/tavrin-bench-qemu-XXXXXX";
  const BundledHost host(build, ::mkdtemp(tmpl), backend);
  const fs::path& data = host.data;
  if (!host.makeImage({"--memory-mib", "256"})) {
    std::printf("%-9s  make-image failed\n", backend.c_str());
    return;
  }

  auto started = Clock::now();
  auto launched = host.launch();
  if (!launched) {
    std::printf("%-9s  the host did not start: %s\n", backend.c_str(), launched.message().c_str());
    return;
  }
  while (hostState(data) != "running" && since(started) < 120)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  double launch = since(started);
  if (hostState(data) != "running") {
    std::printf("%-9s  not running after 120 s\n", backend.c_str());
    launched->kill();
    return;
  }

  std::atomic<int> next{0}, failed{0};
  std::vector<double> latencies(static_cast<size_t>(requests));
  auto burst = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < concurrency; ++w)
    workers.emplace_back([&] {
      for (int i; (i = next++) < requests;) {
        auto t = Clock::now();
        if (!get(48023, "/tavrin/health")) ++failed;
        latencies[static_cast<size_t>(i)] = since(t);
      }
    });
  for (auto& t : workers) t.join();
  double seconds = since(burst);
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) { return latencies[static_cast<size_t>(p * (requests - 1))] * 1000; };

  auto stopping = Clock::now();
  launched->signal(SIGTERM);
  auto status = launched->waitFor(60, bench::wallClock());
  double stop = since(stopping);
  if (!status) launched->kill();
  std::printf(
      "%-9s  launch to running %6.2f s   %d GETs at %d: %5d failed, %7.0f req/s, p50 %5.1f ms, "
      "p99 %6.1f ms   quit %5.2f s (exit %d)\n",
      backend.c_str(), launch, requests, concurrency, failed.load(), requests / seconds, pct(0.5), pct(0.99),
      stop, status ? status->code : -1);
  std::error_code ec;
  fs::remove_all(host.home, ec);
}

}  // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 5000;
  int concurrency = argc > 2 ? std::atoi(argv[2]) : 32;
  std::vector<std::string> backends;
  for (int i = 3; i < argc; ++i) backends.push_back(argv[i]);
  if (backends.empty()) backends = {"simulated", "qemu"};
  // atoi gives 0 for text that is no number, so this catches that as well as zero and negative
  // counts, which would break the percentile index or leave no workers.
  if (requests <= 0 || concurrency <= 0) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  // One after the other, since each host binds the same fixed port.
  for (auto& backend : backends) run(build, backend, requests, concurrency);
  return 0;
}
