// One bridged loopback connection (TCP 127.0.0.1 -> LoopbackBridge -> Pipe2 -> the host's
// hybrid vsock device -> a guest-side sink or echo) against socat relaying TCP-LISTEN to
// UNIX-CONNECT to the same service, and a direct Unix-socket connection (the limit).
//   bench_bridge_throughput [MiB per throughput run] [round trips] [connections] [rounds]
// Throughput is measured in rounds (default 5), each path once a round in turn after one
// warm-up run each, so that a change in the machine's load falls on every path alike; the
// median and the spread are shown. CPU time counts the whole path: this process's threads and,
// for socat, its process.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BenchCommon.h"
#include "basics/TavrinLoopback.h"
#include "bridge/LoopbackBridge.h"
#include "bridge/Pipe2.h"
#include "platform/dispatch/RealRunLoop.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Process.h"
#include "platform/virtualization/HybridVsockDevice.h"
#include "platform/virtualization/VirtioSocket.h"
#include "protocol/HybridVsock.h"
#include "support/Loopback.h"

using namespace tavrin;
using bench::median;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kSinkPort = 1;
constexpr uint32_t kEchoPort = 2;
constexpr size_t kChunk = 1 << 16;

bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The guest side: sink reads to end of stream then answers "done"; echo sends back what it reads.
void serveService(int fd, uint32_t port) {
  std::vector<char> buf(kChunk);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    if (port == kEchoPort && !sendAll(fd, buf.data(), static_cast<size_t>(n))) break;
  }
  if (port == kSinkPort) sendAll(fd, "done", 4);
  ::close(fd);
}

int listenOrExit(const fs::path& path) {
  auto listening = HybridVsock::listenUnix(path, 512);
  if (!listening) {
    std::fprintf(stderr, "unix listen: %s\n", listening.message().c_str());
    std::exit(1);
  }
  return listening->release();
}

// -1 when nothing accepts there, as the other ways answer.
int connectUnixOrInvalid(const fs::path& path) {
  auto connected = HybridVsock::connectUnix(path);
  return connected ? connected->release() : -1;
}

int connectTCP(uint16_t port) {
  int fd = test::connectLoopback(port);
  int one = 1;
  if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The guest's vsock socket: "CONNECT P\n" answered with "OK n\n", then the port's service.
void hybridGuest(int listener) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::thread([fd] {
      std::string line;
      char c;
      while (line.size() < 64 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
      uint32_t port = line == "CONNECT 1" ? kSinkPort : line == "CONNECT 2" ? kEchoPort : 0;
      if (!port || !sendAll(fd, "OK 49152\n", 9)) {
        ::close(fd);
        return;
      }
      serveService(fd, port);
    }).detach();
  }
}

// A plain Unix socket in front of one service: what socat and the direct client reach.
void plainGuest(int listener, uint32_t port) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::thread(serveService, fd, port).detach();
  }
}

using Connect = std::function<int()>;

// CPU seconds of this whole process (every thread: the client, the bridge's, the service's).
double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds of another process and of its children it has reaped (socat forks one for each
// connection); 0 when it cannot be read.
double processCpuSeconds(pid_t pid) {
  std::string text = bench::readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the name: state is field 3; utime, stime, cutime, cstime are 14 to 17.
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < text.size() && fields.size() < 15) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (fields.size() < 15) return 0;
  double ticks = 0;
  for (int i = 11; i < 15; ++i) ticks += std::strtod(fields[static_cast<size_t>(i)].c_str(), nullptr);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Throughput {
  double mibs = 0;
  double cpuPerGiB = 0;  // CPU time the run took per GiB: unlike MiB/s, it hardly moves with load
};

// One run: `mib` MiB in 64 KiB sends, a half-close, and the sink's "done". `relay`, when not 0,
// is a process on the path whose CPU time counts too; its child for the connection is reaped
// a moment after the connection ends, so its time is waited for briefly.
Throughput throughput(const Connect& connect, size_t mib, pid_t relay) {
  int fd = connect();
  if (fd < 0) return {};
  std::vector<char> buf(kChunk, 'x');
  const double relayStart = relay > 0 ? processCpuSeconds(relay) : 0;
  auto start = Clock::now();
  const double cpuStart = cpuSeconds();
  for (size_t sent = 0; sent < mib << 20; sent += buf.size())
    if (!sendAll(fd, buf.data(), buf.size())) {
      ::close(fd);
      return {};
    }
  ::shutdown(fd, SHUT_WR);
  char reply[8];
  ssize_t n = ::read(fd, reply, sizeof reply);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = cpuSeconds() - cpuStart;
  ::close(fd);
  if (relay > 0) {
    double relayCpu = 0;
    for (int i = 0; i < 100 && relayCpu <= 0; ++i) {
      relayCpu = processCpuSeconds(relay) - relayStart;
      if (relayCpu <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cpu += std::max(relayCpu, 0.0);
  }
  if (n != 4) return {};
  return {static_cast<double>(mib) / seconds, cpu * 1024 / static_cast<double>(mib)};
}

struct RoundTrip {
  double meanUs = 0, p50Us = 0, p99Us = 0;
};

RoundTrip roundTrip(const Connect& connect, int count) {
  int fd = connect();
  std::vector<double> samples;
  char msg[64] = {};
  char back[64];
  for (int i = 0; i < count + 100; ++i) {
    auto start = Clock::now();
    sendAll(fd, msg, sizeof msg);
    size_t got = 0;
    while (got < sizeof back) {
      ssize_t n = ::read(fd, back + got, sizeof back - got);
      if (n <= 0) return {};
      got += static_cast<size_t>(n);
    }
    if (i >= 100) samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(fd);
  RoundTrip r;
  for (double s : samples) r.meanUs += s;
  r.meanUs /= static_cast<double>(samples.size());
  std::sort(samples.begin(), samples.end());
  r.p50Us = samples[samples.size() / 2];
  r.p99Us = samples[samples.size() * 99 / 100];
  return r;
}

// Short requests: connect, 64 bytes, half-close, read the echo to its end.
double connectionsPerSecond(const Connect& connect, int count) {
  char msg[64] = {};
  char back[128];
  auto start = Clock::now();
  int done = 0;
  for (int i = 0; i < count; ++i) {
    int fd = connect();
    if (fd < 0) continue;
    sendAll(fd, msg, sizeof msg);
    ::shutdown(fd, SHUT_WR);
    size_t got = 0;
    for (;;) {
      ssize_t n = ::read(fd, back, sizeof back);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got == sizeof msg) ++done;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return done / seconds;
}

uint16_t freePort() {
  auto listened = TavrinLoopback::listen(0);
  const int fd = listened ? *listened : -1;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

Process::Child startSocat(uint16_t port, const fs::path& target) {
  Process::Options options;
  // The same 64 KiB transfer size as the bridge's pump (socat's default is 8 KiB).
  options.argv = {"socat", "-b65536",
                  "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,nodelay",
                  "UNIX-CONNECT:" + target.string()};
  options.whenDropped = Process::WhenDropped::killAndReap;
  auto launched = Process::launch(options);
  if (!launched) return {};
  for (int i = 0; i < 200; ++i) {  // until it listens
    int fd = connectTCP(port);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::move(*launched);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  int trips = argc > 2 ? std::atoi(argv[2]) : 20000;
  int conns = argc > 3 ? std::atoi(argv[3]) : 2000;
  int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  ::signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/tavrin-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  // The host's own socket device, as both machine backends use it; its folder is in the
  // runtime folder, with the guest's socket in it.
  auto loop = std::make_shared<RealRunLoop>();
  auto device = std::make_shared<HybridVsockDevice>(loop, "tavrin-vm-");
  if (Status ready = device->ensureFolder(); !ready) {
    std::fprintf(stderr, "%s\n", ready.message().c_str());
    return 1;
  }
  device->setGuestRunning(true);
  int hybrid = listenOrExit(HybridVsock::guestSocket(device->folder()));
  int sinkSock = listenOrExit(dir / "sink.sock");
  int echoSock = listenOrExit(dir / "echo.sock");
  std::thread(hybridGuest, hybrid).detach();
  std::thread(plainGuest, sinkSock, kSinkPort).detach();
  std::thread(plainGuest, echoSock, kEchoPort).detach();

  // The host: a real main loop on its own thread, two bridges (sink and echo).
  std::shared_ptr<VirtioSocketDevice> current = device;
  uint16_t sinkPort = freePort(), echoPort = freePort();
  std::unique_ptr<LoopbackBridge> sinkBridge, echoBridge;
  std::atomic<bool> started{false};
  std::thread host([&] {
    sinkBridge = std::make_unique<LoopbackBridge>(loop, sinkPort, kSinkPort, [&] { return current; });
    echoBridge = std::make_unique<LoopbackBridge>(loop, echoPort, kEchoPort, [&] { return current; });
    sinkBridge->start();
    echoBridge->start();
    started = true;
    loop->run();
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  uint16_t socatSink = freePort(), socatEcho = freePort();
  Process::Child s1 = startSocat(socatSink, dir / "sink.sock");
  Process::Child s2 = startSocat(socatEcho, dir / "echo.sock");
  bool haveSocat = s1.pid() > 0 && s2.pid() > 0;

  struct Path {
    const char* name;
    Connect sink, echo;
    pid_t relay = 0;
  };
  std::vector<Path> paths = {
      {"bridge", [&] { return connectTCP(sinkPort); }, [&] { return connectTCP(echoPort); }},
      {"direct unix", [&] { return connectUnixOrInvalid(dir / "sink.sock"); },
       [&] { return connectUnixOrInvalid(dir / "echo.sock"); }},
  };
  if (haveSocat)
    paths.insert(paths.begin() + 1, {"socat", [&] { return connectTCP(socatSink); },
                                     [&] { return connectTCP(socatEcho); }, s1.pid()});

  std::printf(
      "bridge benchmark: %zu MiB per throughput run, %d rounds, %d round trips of 64 bytes, %d short "
      "connections\n",
      mib, rounds, trips, conns);
  // Warm-up: each path's first run also pays for the kernel's first buffers and caches.
  for (auto& p : paths) throughput(p.sink, std::max<size_t>(mib / 8, 1), p.relay);
  std::vector<std::vector<double>> rates(paths.size()), cpus(paths.size());
  for (int r = 0; r < rounds; ++r)
    for (size_t i = 0; i < paths.size(); ++i) {
      Throughput t = throughput(paths[i].sink, mib, paths[i].relay);
      rates[i].push_back(t.mibs);
      cpus[i].push_back(t.cpuPerGiB);
    }
  std::printf("%-12s %8s %17s %9s %12s %12s %12s %14s\n", "path", "MiB/s", "(min-max)", "CPU s/GiB",
              "rtt mean us", "rtt p50 us", "rtt p99 us", "connections/s");
  std::vector<double> tput, rtt, cps, cpu;
  for (size_t i = 0; i < paths.size(); ++i) {
    auto& p = paths[i];
    RoundTrip r = roundTrip(p.echo, trips);
    double c = connectionsPerSecond(p.echo, conns);
    tput.push_back(median(rates[i]));
    cpu.push_back(median(cpus[i]));
    rtt.push_back(r.p50Us);
    cps.push_back(c);
    auto [lo, hi] = std::minmax_element(rates[i].begin(), rates[i].end());
    std::printf("%-12s %8.0f %8.0f-%-8.0f %9.2f %12.1f %12.1f %12.1f %14.0f\n", p.name, tput.back(), *lo, *hi,
                cpu.back(), r.meanUs, r.p50Us, r.p99Us, c);
  }
  // The bridge against the direct path round by round: both ran within moments of each other.
  std::vector<double> roundRatios;
  for (int r = 0; r < rounds; ++r)
    if (rates.back()[static_cast<size_t>(r)] > 0)
      roundRatios.push_back(rates[0][static_cast<size_t>(r)] / rates.back()[static_cast<size_t>(r)]);
  auto [ratioLo, ratioHi] = std::minmax_element(roundRatios.begin(), roundRatios.end());
  const double directRTT = rtt.back();
  std::printf("added round trip (p50) over direct: bridge %.1f us", rtt[0] - directRTT);
  if (haveSocat) std::printf(", socat %.1f us", rtt[1] - directRTT);
  std::printf(
      "\nbridge / direct: throughput %.2f (median of the rounds' ratios %.2f, %.2f-%.2f), CPU per "
      "byte %.2f, connections/s %.2f\n",
      tput[0] / tput.back(), median(roundRatios), roundRatios.empty() ? 0 : *ratioLo,
      roundRatios.empty() ? 0 : *ratioHi, cpu[0] / cpu.back(), cps[0] / cps.back());
  if (haveSocat)
    std::printf("bridge / socat: throughput %.2f, round trip %.2f (lower is better), connections/s %.2f\n",
                tput[0] / tput[1], rtt[0] / rtt[1], cps[0] / cps[1]);

  for (Process::Child* p : {&s1, &s2})
    if (p->signal(SIGTERM)) p->wait();
  loop->stop();
  host.join();
  device->close();
  fs::remove_all(dir);
  std::fflush(stdout);
  std::_Exit(0);  // detached service threads still block in accept
}
