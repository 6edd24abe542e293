// The boot of the stand-in TavrinOS: the kernel and initrd it needs, its console lines,
// its root disk, its services, and the power-off (SIGTERM is the power button).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <type_traits>

#include "BringVerbs.h"
#include "ColdShell.h"
#include "Console.h"
#include "ControlPort.h"
#include "DiskState.h"
#include "Guest.h"
#include "HttpServices.h"
#include "Init.h"
#include "Maintenance.h"
#include "Scenario.h"
#include "Threads.h"
#include "Updates.h"
#include "VsockServer.h"
#include "Work.h"
#include "protocol/GuestServices.h"

namespace tavrin::guest {

namespace {
BootOptions gOptions;
std::chrono::steady_clock::time_point gBootStart = std::chrono::steady_clock::now();

Result<int> toInt(const std::string& name, const std::string& value) {
  size_t used = 0;
  long long v = 0;
  try {
    v = std::stoll(value, &used);
  } catch (const std::exception&) {
    used = 0;  // no number, or one out of range
  }
  if (used == 0 || used != value.size()) return Status::error("bad value for " + name + ": " + value);
  return static_cast<int>(v);
}

[[noreturn]] void powerOffNow() {
  Console::line("reboot: Power down");
  Vsock::shutdown();
  threads().stop();
  if (gOptions.realMachine) Init::powerOff();
  _exit(0);
}

// Does not end the process itself: boot returns this 1 to its caller.
int panic(const std::string& why) {
  Console::line("Kernel panic - not syncing: " + why);
  return 1;
}
}  // namespace

const BootOptions& bootOptions() {
  return gOptions;
}

std::optional<std::filesystem::path> filesShare() {
  for (const auto& share : gOptions.shares)
    if (share.tag == GuestServices::filesShareTag) return share.path;
  return std::nullopt;
}

double uptimeSeconds() {
  if (gOptions.realMachine) {
    double seconds = 0;
    if (std::FILE* f = std::fopen("/proc/uptime", "re")) {
      int read = std::fscanf(f, "%lf", &seconds);
      std::fclose(f);
      if (read == 1) return seconds;
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - gBootStart).count();
}

void fatal(int status) {
  std::fflush(nullptr);
  threads().stop();
  if (gOptions.realMachine) Init::fail();
  _exit(status);
}

Result<BootOptions> parseBootOptions(const std::vector<std::string>& args) {
  BootOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--disk-read-only") {
      o.diskReadOnly = true;
      continue;
    }
    if (i + 1 >= args.size()) return Status::error("missing value for " + a);
    const std::string& v = args[++i];
    Status read;
    auto number = [&](auto& field) {
      auto n = toInt(a, v);
      if (n) field = static_cast<std::remove_reference_t<decltype(field)>>(*n);
      read = n.status();
    };
    if (a == "--kernel")
      o.kernel = v;
    else if (a == "--initrd")
      o.initrd = v;
    else if (a == "--cmdline")
      o.commandLine = v;
    else if (a == "--cpus")
      number(o.cpus);
    else if (a == "--memory-mib")
      number(o.memoryMiB);
    else if (a == "--disk")
      o.disk = v;
    else if (a == "--disk-fd")
      number(o.diskFd);
    else if (a == "--mac")
      o.mac = v;
    else if (a == "--vsock")
      o.vsockDir = v;
    else if (a == "--host-pid")
      number(o.hostPid);
    else if (a == "--share" || a == "--share-ro") {
      size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) return Status::error("bad share: " + v);
      o.shares.push_back({v.substr(0, eq), v.substr(eq + 1), a == "--share-ro"});
    } else {
      return Status::error("unknown option " + a);
    }
    if (!read) return read;
  }
  return o;
}

// Sends SIGUSR1 rather than SIGTERM because the ignore flag has been checked here already; boot's
// signal loop powers off on SIGUSR1 without asking again.
void requestPowerOff(const char* why) {
  if (Scenario::flag("ignorePowerOff")) {
    Console::line(std::string(why) + ": ignored");
    return;
  }
  ::kill(::getpid(), SIGUSR1);
}

namespace {
// The power signals wait for the end of boot(): blocked before any service thread starts.
sigset_t blockPowerSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// A server's connections are descriptors: the soft limit a login session sets (often 1,024)
// would end accepting long before the services' own limits.
void raiseDescriptorLimit() {
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

// The machine ends with the host process that runs it. False when that host is gone already.
bool tieToHost(const BootOptions& options) {
  if (options.hostPid > 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != options.hostPid) return false;
  }
  return true;
}

// The kernel's lines. A real machine's kernel and initrd are what runs this; the stand-in
// panics (false) when it cannot open them.
bool startKernel(const BootOptions& options) {
  Console::line("Linux version 6.1.0-tavrin (tavrin-guest) #1 SMP");
  Console::line("Command line: " + options.commandLine);
  for (auto [path, what] :
       {std::pair{options.kernel, "kernel"}, std::pair{options.initrd, "initial RAM disk"}}) {
    if (options.realMachine) break;
    int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      panic(std::string("cannot load ") + what + " " + path.string() + ": " + std::strerror(errno));
      return false;
    }
    ::close(fd);
  }
  Console::line("smp: Brought up 1 node, " + std::to_string(options.cpus) + " CPUs");
  Console::line("Memory: " + std::to_string(options.memoryMiB) + "MiB");
  if (!options.mac.empty()) Console::line("virtio_net virtio0 eth0: MAC " + options.mac);
  return true;
}

// The root disk and the shares, and this boot counted on a writable disk. False after the
// panic when the disk cannot be mounted or written.
bool mountRoot(const BootOptions& options) {
  int disk = options.diskFd >= 0
                 ? options.diskFd
                 : (options.disk.empty() ? -1
                                         : ::open(options.disk.c_str(),
                                                  (options.diskReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
  if (disk >= 0) ::fcntl(disk, F_SETFD, FD_CLOEXEC);
  auto state = disk >= 0 ? DiskState::read(disk) : std::nullopt;
  if (!state) {
    panic("VFS: Unable to mount root fs on /dev/vda");
    return false;
  }
  Console::line("virtio_blk virtio1: [vda] " + options.disk.string());
  DiskState::shared().attach(disk, *state);
  for (auto& share : options.shares)
    Console::line("virtiofs: tag " + share.tag + " " + share.path.string() +
                  (share.readOnly ? " (ro)" : " (rw)"));
  if (!options.diskReadOnly) {
    if (Status counted = DiskState::shared().update(
            [](nlohmann::json& s) { s["bootCount"] = s.value("bootCount", 0) + 1; });
        !counted) {
      panic("root file system not writable: " + counted.message());
      return false;
    }
    Updates::noteBoot();
  }
  return true;
}

// The services and their vsock ports, refused until the services are up. False after the
// panic when the stand-in's vsock socket cannot be served.
bool installServices(const BootOptions& options) {
  if (options.vsockDir.empty() && !options.realMachine) return true;
  ControlPort::install();
  if (Status web = Http::install(); !web) {
    panic("cannot start the web services: " + web.message());
    return false;
  }
  BringVerbs::install();
  Maintenance::install();
  Work::install();
  Updates::install();
  if (options.realMachine) {
    // A machine without a vsock device still boots; its services are out of reach.
    if (Status listening = Vsock::serveVsock(); !listening)
      Console::line("virtio_vsock: cannot listen: " + listening.message());
  } else if (Status served = Vsock::serve(options.vsockDir); !served) {
    panic("virtio_vsock: cannot serve " + options.vsockDir.string() + ": " + served.message());
    return false;
  }
  return true;
}

// The services answer after the scenario's boot delay, or in a maintenance boot once the one
// command typed on the console ran. False after the panic when their thread cannot be made.
bool bringServicesUp(const BootOptions& options) {
  Status started;
  if (auto token = ColdShell::requested(options.commandLine)) {
    started = ColdShell::start(options, *token);
  } else {
    double delay = Scenario::number("bootDelaySeconds", 0);
    started = threads().start([delay] {
      if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      Vsock::setServicesUp(true);
      auto s = DiskState::shared().get();
      Console::line("TavrinOS " + s.value("version", std::string("(unknown)")) + " is up");
    });
  }
  if (!started) panic("cannot start the services: " + started.message());
  return started.ok();
}

[[noreturn]] void waitForPowerOff(const sigset_t& signals) {
  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig == SIGUSR1) powerOffNow();
    if (Scenario::flag("ignorePowerOff")) {
      Console::line("power button pressed: ignored");
      continue;
    }
    powerOffNow();
  }
}
}  // namespace

int boot(const BootOptions& options) {
  gOptions = options;
  gBootStart = std::chrono::steady_clock::now();
  const sigset_t signals = blockPowerSignals();
  ::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  if (!tieToHost(options) || !startKernel(options) || !mountRoot(options) || !installServices(options) ||
      !bringServicesUp(options)) {
    threads().stop();
    return 1;
  }
  waitForPowerOff(signals);
}

}  // namespace tavrin::guest
