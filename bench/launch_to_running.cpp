// Launch to "running" of the bundled host on each machine, with the image's default
// configuration (the memory the manifest asks for, the CPUs the host gives): the simulated
// machine, qemu under software emulation, and qemu with KVM where KVM can run a guest. The
// clock starts when the host is started and stops when its status file says "running"; then
// the host is told to quit and the time to its end is shown too.
//   bench_launch_to_running [rounds]   (default 3; the median is shown with the spread)
// Run it under flock /tmp/tavrin-ports.lock: it binds the host's fixed loopback ports.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchCommon.h"
#include "platform/files/DiskCopy.h"
#include "platform/foundation/Process.h"
#include "platform/virtualization/qemu/KvmProbe.h"

using namespace tavrin;
namespace fs = std::filesystem;
using namespace tavrin::bench;

namespace {

struct Machine {
  const char* label;
  const char* backend;  // "MachineBackend"
  const char* accel;    // TAVRIN_QEMU_ACCEL, or null
};

struct Round {
  double launch = 0, quit = 0;
  std::string machine;
};

// One launch to running and quit on a fresh home; absent with a line said when it failed.
std::optional<Round> round(const fs::path& build, const Machine& m, const fs::path& image) {
  char tmpl[] = "/tmp/tavrin-bench-launch-XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  fs::path data = home / "data";
  std::vector<std::string> env = {"HOME=" + home.string(),
                                  "XDG_CONFIG_HOME=" + (home / "config").string(),
                                  "XDG_DATA_HOME=" + (home / "share").string(),
                                  "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                  "XDG_STATE_HOME=" + (home / "state").string(),
                                  "XDG_CACHE_HOME=" + (home / "cache").string()};
  if (m.accel) env.push_back(std::string("TAVRIN_QEMU_ACCEL=") + m.accel);
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  fs::create_directories(home / "config/org.quorvantheon.tavrin.mvp.host");
  std::ofstream(home / "config/org.quorvantheon.tavrin.mvp.host/defaults.json")
      << nlohmann::json{{"MachineBackend", m.backend}}.dump();
  fs::create_directories(data / "os");
  // The disk keeps its holes: a plain copy writes its 2 GiB out in full, and the kernel's
  // writeback of them would compete with the boot being timed.
  for (const auto& entry : fs::directory_iterator(image)) {
    const fs::path to = data / "os" / entry.path().filename();
    if (entry.path().filename() == "disk.img") {
      if (Status copy = realDiskCopy()->fullCopy(entry.path(), to); !copy) {
        std::printf("%-22s  the disk could not be copied: %s\n", m.label, copy.message().c_str());
        std::error_code ec;
        fs::remove_all(home, ec);
        return std::nullopt;
      }
    } else {
      fs::copy(entry.path(), to, fs::copy_options::recursive);
    }
  }
  auto cleanup = [&] {
    std::error_code ec;
    fs::remove_all(home, ec);
  };

  const fs::path contents = build / "Tavrin.app/Contents/Library/LoginItems/Tavrin Host.app/Contents";
  Process::Options options;
  options.argv = {(contents / "MacOS/Tavrin Host").string(), "--tavrin-data-home", data.string()};
  options.environment = Process::Environment::inherited(env);
  options.output = options.error = Process::Stream::null();
  auto started = Clock::now();
  auto launched = Process::launch(options);
  if (!launched) {
    std::printf("%-22s  the host did not start: %s\n", m.label, launched.message().c_str());
    cleanup();
    return std::nullopt;
  }
  std::string state;
  while ((state = hostStatus(data).value("state", "")) != "running" && state != "error" &&
         since(started) < 120)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Round r;
  r.launch = since(started);
  r.machine = hostStatus(data).value("machine", "?");
  if (state != "running") {
    std::printf("%-22s  not running after %.0f s (%s)\n", m.label, r.launch, state.c_str());
    launched->kill();
    cleanup();
    return std::nullopt;
  }
  auto stopping = Clock::now();
  launched->signal(SIGTERM);
  auto ended = launched->waitFor(60, bench::wallClock());
  r.quit = since(stopping);
  if (!ended) launched->kill();
  cleanup();
  return r;
}

void machine(const fs::path& build, const Machine& m, const fs::path& image, int rounds) {
  std::vector<Round> results;
  for (int i = 0; i < rounds; ++i)
    if (auto r = round(build, m, image))
      results.push_back(*r);
    else
      return;
  std::sort(results.begin(), results.end(),
            [](const Round& a, const Round& b) { return a.launch < b.launch; });
  std::vector<double> quits;
  for (auto& r : results) quits.push_back(r.quit);
  std::sort(quits.begin(), quits.end());
  std::printf(
      "%-22s  launch to running %6.2f s (min %6.2f, max %6.2f)   quit %5.2f s   status \"machine\": %s\n",
      m.label, results[results.size() / 2].launch, results.front().launch, results.back().launch,
      quits[quits.size() / 2], results.front().machine.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  if (rounds <= 0) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  const fs::path contents = build / "Tavrin.app/Contents/Library/LoginItems/Tavrin Host.app/Contents";

  // One image with the default configuration, made as a user makes it; each round boots a copy.
  char tmpl[] = "/tmp/tavrin-bench-image-XXXXXX";
  fs::path images = ::mkdtemp(tmpl);
  Process::Options make;
  make.argv = {(contents / "Helpers/tavrin-guest").string(), "make-image", (images / "os").string(),
               "--version", "1.0.0"};
  make.output = Process::Stream::null();
  if (auto made = Process::launch(make); !made || !made->wait().success()) {
    std::printf("make-image failed\n");
    return 1;
  }
  std::error_code ec;
  std::printf("initrd %.1f MiB, kernel %.1f MiB\n",
              static_cast<double>(fs::file_size(images / "os/boot/initrd", ec)) / 1048576,
              static_cast<double>(fs::file_size(images / "os/boot/vmlinux", ec)) / 1048576);

  machine(build, {"simulated", "simulated", nullptr}, images / "os", rounds);
  machine(build, {"qemu, emulation", "qemu", "tcg"}, images / "os", rounds);
  const auto kvm = Qemu::decideAccelerator(Qemu::probeKvm());
  if (kvm.accelerator == Qemu::Accelerator::kvm)
    machine(build, {"qemu, kvm", "qemu", "kvm"}, images / "os", rounds);
  else
    std::printf("%-22s  skipped: no usable KVM (%s)\n", "qemu, kvm", kvm.reason.c_str());
  fs::remove_all(images, ec);
  return 0;
}
