// The real guest's vsock path both ways under QEMU with software emulation: a Linux guest whose
// init serves a sink (port 5001, answers the byte count at end of stream) and a source (port
// 5002, sends the bytes asked), reached through the host's vhost-user vsock device, once through
// a loopback bridge (TCP -> bridge -> hybrid socket -> vhost-user -> virtio -> AF_VSOCK) and once
// on the hybrid socket directly.
//   bench_vsock_throughput [MiB per run] [runs]   (default 64 3)
// Needs qemu-system-x86_64, cpio, a distribution kernel with its modules, and vsock_test_init
// beside the bench folder (cmake --build <dir> --target vsock_test_init).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BenchCommon.h"
#include "base/UniqueFd.h"
#include "basics/TavrinLoopback.h"
#include "bridge/LoopbackBridge.h"
#include "platform/dispatch/RealRunLoop.h"
#include "platform/foundation/Process.h"
#include "platform/virtualization/HybridVsockDevice.h"
#include "platform/virtualization/vhostvsock/VhostUserVsock.h"
#include "protocol/HybridVsock.h"
#include "support/Loopback.h"

using namespace tavrin;
namespace fs = std::filesystem;
using namespace tavrin::bench;

namespace {

constexpr uint32_t kSinkPort = 5001;
constexpr uint32_t kSourcePort = 5002;

int connectTCP(uint16_t port) {
  return test::connectLoopback(port);
}

// Listens on port 0 so the kernel picks a number, reads that number back with getsockname, and
// closes the socket so a bridge can bind it.
uint16_t freePort() {
  auto listened = TavrinLoopback::listen(0);
  const int fd = listened ? *listened : -1;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Host to guest: MiB/s, 0 when the guest's count is not the bytes sent.
double toGuest(int fd, size_t mib) {
  if (fd < 0) return 0;
  UniqueFd owned(fd);
  const std::string chunk(1 << 16, 'x');
  const auto start = Clock::now();
  for (size_t sent = 0; sent < mib << 20; sent += chunk.size())
    if (!writeAll(fd, chunk)) return 0;
  ::shutdown(fd, SHUT_WR);
  auto line = HybridVsock::readLine(fd);
  const bool counted = line && *line == std::to_string(mib << 20);
  return counted ? static_cast<double>(mib) / since(start) : 0;
}

// Guest to host: MiB/s, 0 when fewer bytes came than asked.
double fromGuest(int fd, size_t mib) {
  if (fd < 0) return 0;
  UniqueFd owned(fd);
  const auto start = Clock::now();
  // The size goes out as a decimal line, such as 67108864 for 64 MiB, and its newline ends the
  // request.
  if (!writeAll(fd, std::to_string(mib << 20) + "\n")) return 0;
  std::vector<char> buffer(1 << 16);
  size_t got = 0;
  // Reads to the end of the stream. A read error ends the loop as well, and the total then falls
  // short and the result is 0.
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) got += static_cast<size_t>(n);
  return got == mib << 20 ? static_cast<double>(mib) / since(start) : 0;
}

// Waits for the program to end with its output dropped; a failed start and a failing exit both
// give false. args is taken by value because the program name is put in front as argv[0].
bool run(const std::string& program, std::vector<std::string> args, const fs::path& directory = {}) {
  Process::Options options;
  args.insert(args.begin(), program);
  options.argv = args;
  options.folder = directory;
  options.output = options.error = Process::Stream::null();
  auto launched = Process::launch(options);
  return launched && launched->wait().success();
}

// An initramfs of the test init and the virtio and vsock modules, made with cpio.
bool makeInitrd(const fs::path& init, const fs::path& modules, const fs::path& work, const fs::path& out) {
  const fs::path root = work / "root";
  fs::create_directories(root / "modules");
  // The kernel starts /init from an initramfs, so the test program must have that name at the
  // root.
  fs::copy_file(init, root / "init", fs::copy_options::overwrite_existing);
  // Modules stand after those they depend on: the virtio core before its PCI driver, and the vsock
  // core and the common part before the virtio transport. Keep that order when adding one.
  const char* order[] = {"drivers/virtio/virtio_ring",
                         "drivers/virtio/virtio",
                         "drivers/virtio/virtio_pci_legacy_dev",
                         "drivers/virtio/virtio_pci_modern_dev",
                         "drivers/virtio/virtio_pci",
                         "net/vmw_vsock/vsock",
                         "net/vmw_vsock/vmw_vsock_virtio_transport_common",
                         "net/vmw_vsock/vmw_vsock_virtio_transport"};
  int n = 0;
  for (const char* module : order) {
    const fs::path ko = modules / (std::string(module) + ".ko");
    // Accepts only plain .ko files. A kernel whose modules are compressed or built in stops here,
    // and main then reports that the initrd could not be made.
    if (!fs::exists(ko)) return false;
    char name[64];
    // The number keeps the list's order in a sorted listing: 00-virtio_ring.ko comes first and
    // 07-vmw_vsock_virtio_transport.ko last.
    std::snprintf(name, sizeof name, "%02d-%s.ko", n++, fs::path(module).filename().c_str());
    fs::copy_file(ko, root / "modules" / name, fs::copy_options::overwrite_existing);
  }
  // find runs inside root, so the archive holds relative names. That also means out must be an
  // absolute path, and it lies outside root so that the archive doesn't take itself in. newc is a
  // cpio format the kernel can unpack.
  return run("/bin/sh", {"-c", "find . | cpio -o -H newc --quiet > '" + out.string() + "'"}, root);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  const fs::path init = build / "vsock_test_init";
  fs::path kernel, modules;
  for (const auto& entry : fs::directory_iterator("/boot")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("vmlinuz-", 0) == 0 && fs::is_directory("/usr/lib/modules/" + name.substr(8))) {
      kernel = entry.path();
      modules = "/usr/lib/modules/" + name.substr(8) + "/kernel";
    }
  }
  if (kernel.empty() || !fs::exists(init) || ::access("/usr/bin/qemu-system-x86_64", X_OK) != 0) {
    std::printf("vsock benchmark: skipped (needs qemu-system-x86_64, a kernel with modules, %s)\n",
                init.c_str());
    return 0;
  }
  char tmpl[] = "/tmp/tavrin-bench-vsock-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  if (!makeInitrd(init, modules, dir, dir / "initrd")) {
    std::printf("vsock benchmark: could not make the initrd\n");
    return 1;
  }

  // The host's side as the qemu machine sets it up: the boot folder with the vhost-user device
  // serving its hybrid socket, and bridges in front of the guest's ports.
  auto loop = std::make_shared<RealRunLoop>();
  auto device = std::make_shared<HybridVsockDevice>(loop, "tavrin-vm-");
  if (Status ready = device->ensureFolder(); !ready) {
    std::fprintf(stderr, "%s\n", ready.message().c_str());
    return 1;
  }
  const fs::path folder = device->folder();
  auto vhostStarted = VhostUserVsock::start(loop, dir / "vhost.sock", folder, 3, [](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
  });
  if (!vhostStarted) {
    std::fprintf(stderr, "%s\n", vhostStarted.message().c_str());
    return 1;
  }
  std::unique_ptr<VhostUserVsock> vhost = std::move(*vhostStarted);
  auto listening = HybridVsock::listenUnix(HybridVsock::hostSocket(folder, 9101));
  UniqueFd ready = listening ? std::move(*listening) : UniqueFd();
  // The host's main loop serves the device from before QEMU connects to it.
  std::thread host([&] { loop->run(); });
  auto endHost = [&] {
    loop->stop();
    host.join();
  };

  Process::Options qemu;
  qemu.argv = {"/usr/bin/qemu-system-x86_64",
               "-machine",
               "q35",
               "-accel",
               "tcg",
               "-m",
               "256M",
               "-object",
               "memory-backend-memfd,id=mem,size=256M,share=on",
               "-numa",
               "node,memdev=mem",
               "-kernel",
               kernel.string(),
               "-initrd",
               (dir / "initrd").string(),
               "-append",
               "console=ttyS0 panic=-1 loglevel=4",
               "-nodefaults",
               "-display",
               "none",
               "-no-reboot",
               "-serial",
               "null",
               "-chardev",
               "socket,id=vsk,path=" + (dir / "vhost.sock").string(),
               "-device",
               "vhost-user-vsock-pci,chardev=vsk"};
  qemu.output = qemu.error = Process::Stream::null();
  qemu.whenDropped = Process::WhenDropped::killAndReap;
  auto launched = Process::launch(qemu);
  if (!launched) {
    std::printf("vsock benchmark: QEMU did not start: %s\n", launched.message().c_str());
    endHost();
    return 1;
  }
  // The guest's init calls the host's port 9101 once its vsock runs.
  pollfd p{ready.get(), POLLIN, 0};
  if (::poll(&p, 1, 120000) != 1) {
    std::printf("vsock benchmark: the guest did not come up within 120 s\n");
    endHost();
    return 1;
  }
  UniqueFd guestCall(::accept(ready.get(), nullptr, nullptr));
  device->setGuestRunning(true);

  std::shared_ptr<VirtioSocketDevice> current = device;
  const uint16_t sinkBridgePort = freePort(), sourceBridgePort = freePort();
  std::unique_ptr<LoopbackBridge> sinkBridge, sourceBridge;
  std::atomic<bool> started{false};
  loop->post([&] {
    sinkBridge = std::make_unique<LoopbackBridge>(loop, sinkBridgePort, kSinkPort, [&] { return current; });
    sourceBridge =
        std::make_unique<LoopbackBridge>(loop, sourceBridgePort, kSourcePort, [&] { return current; });
    sinkBridge->start();
    sourceBridge->start();
    started = true;
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto hybrid = [&](uint32_t port) {
    auto connected = HybridVsock::connectToGuest(folder, port, 20);
    return connected ? connected->fd.release() : -1;
  };
  struct Path {
    const char* name;
    std::function<int()> sink, source;
  };
  const std::vector<Path> paths = {
      {"bridge", [&] { return connectTCP(sinkBridgePort); }, [&] { return connectTCP(sourceBridgePort); }},
      {"hybrid socket", [&] { return hybrid(kSinkPort); }, [&] { return hybrid(kSourcePort); }},
  };
  std::printf("vsock benchmark: real guest under software emulation, %zu MiB per run, median of %d runs\n",
              mib, runs);
  std::printf("%-14s %18s %18s\n", "path", "host->guest MiB/s", "guest->host MiB/s");
  for (const Path& path : paths) {
    std::vector<double> in, out;
    for (int i = 0; i < runs; ++i) {
      in.push_back(toGuest(path.sink(), mib));
      out.push_back(fromGuest(path.source(), mib));
    }
    std::printf("%-14s %18.1f %18.1f\n", path.name, median(in), median(out));
  }

  endHost();
  launched->signal(SIGTERM);
  launched->waitFor(10, *loop);
  vhost.reset();
  device->close();
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::fflush(stdout);
  std::_Exit(0);
}
