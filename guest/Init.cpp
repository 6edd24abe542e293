#include "Init.h"

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Console.h"
#include "Guest.h"
#include "InitrdPlan.h"
#include "QemuImage.h"
#include "Threads.h"

namespace tavrin::guest::Init {

namespace fs = std::filesystem;

namespace {

std::string readText(const fs::path& path);

// Before the console exists, messages go to the kernel's log.
void kernelLog(const std::string& text) {
  int fd = ::open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string line = "tavrin-guest: " + text + "\n";
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

void mountOne(const char* source, const char* target, const char* type, unsigned long flags,
              const char* data = nullptr) {
  ::mkdir(target, 0755);
  if (::mount(source, target, type, flags, data) != 0 && errno != EBUSY)
    kernelLog(std::string("mount ") + target + ": " + std::strerror(errno));
}

void loadModule(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    kernelLog("module " + path + ": " + std::strerror(errno));
    return;
  }
  if (::syscall(SYS_finit_module, fd, "", 0) != 0 && errno != EEXIST)
    kernelLog("module " + path + ": " + std::strerror(errno));
  ::close(fd);
}

// A virtio 9p device on the PCI bus (transitional or modern): the machine has shared folders.
// Unreadable counts as present.
bool hasShareDevice() {
  std::error_code ec;
  fs::directory_iterator devices("/sys/bus/pci/devices", ec);
  if (ec) return true;
  for (auto& device : devices) {
    std::string id = readText(device.path() / "device");
    if (readText(device.path() / "vendor") == "0x1af4" && (id == "0x1009" || id == "0x1049")) return true;
  }
  return false;
}

// In the list's order, one after the other: loaded side by side, the virtio console's output
// now and then stalled for good.
void loadModules() {
  const auto modules = InitrdPlan::parseModuleList(readText(QemuImage::moduleListPath));
  // Without shared folders 9p is not loaded: its modules are a long chain, slow to load when
  // emulated, on the way to every service.
  const std::vector<bool> wanted = hasShareDevice()
                                       ? std::vector<bool>(modules.size(), true)
                                       : InitrdPlan::modulesToLoad(modules, InitrdPlan::shareModules());
  for (size_t i = 0; i < modules.size(); ++i)
    if (wanted[i]) loadModule(modules[i].path);
}

// Devices appear once their drivers have probed, a little after the module loads.
bool waitFor(const fs::path& path, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::error_code ec;
  while (!fs::exists(path, ec)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void attachConsole() {
  if (!waitFor("/dev/hvc0", 10)) kernelLog("no /dev/hvc0");
  int fd = ::open("/dev/hvc0", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  // Bytes pass as they are, as on the simulated machine's pipes: no echo, no line editing,
  // no carriage returns added.
  termios t{};
  if (::tcgetattr(fd, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
  }
  for (int n = 0; n < 3; ++n) ::dup2(fd, n);
  if (fd > 2) ::close(fd);
}

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  return text;
}

// A 9p share is read-only when the host refuses even a change of nothing: setting the mode
// of its root to the mode it has.
bool readOnly(const fs::path& mountPoint) {
  struct stat st {};
  if (::stat(mountPoint.c_str(), &st) != 0) return false;
  return ::chmod(mountPoint.c_str(), st.st_mode & 07777) != 0 && errno == EROFS;
}

std::vector<BootOptions::Share> mountShares() {
  std::vector<BootOptions::Share> shares;
  std::error_code ec;
  for (auto& device : fs::directory_iterator("/sys/bus/virtio/drivers/9pnet_virtio", ec)) {
    std::string tag = readText(device.path() / "mount_tag");
    if (tag.empty() || tag.find('/') != std::string::npos || tag == "." || tag == "..") continue;
    fs::path target = fs::path("/run") / tag;
    fs::create_directories(target, ec);
    if (::mount(tag.c_str(), target.c_str(), "9p", 0, "trans=virtio,version=9p2000.L,msize=262144") != 0) {
      Console::line("9p: cannot mount " + tag + ": " + std::strerror(errno));
      continue;
    }
    shares.push_back({tag, target, readOnly(target)});
  }
  return shares;
}

// KEY_POWER from any input device (the ACPI power button) is the power button.
void watchPowerButton() {
  std::set<std::string> opened;
  std::vector<pollfd> fds;
  for (;;) {
    std::error_code ec;
    for (auto& entry : fs::directory_iterator("/dev/input", ec)) {
      std::string name = entry.path().filename().string();
      if (name.rfind("event", 0) != 0 || opened.count(name)) continue;
      int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) continue;
      opened.insert(name);
      fds.push_back({fd, POLLIN, 0});
    }
    // New devices are looked for once a second.
    if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
    for (auto& p : fds) {
      if (!(p.revents & POLLIN)) continue;
      input_event events[16];
      ssize_t n = ::read(p.fd, events, sizeof events);
      for (ssize_t i = 0; n > 0 && i < n / static_cast<ssize_t>(sizeof(input_event)); ++i)
        if (events[i].type == EV_KEY && events[i].code == KEY_POWER && events[i].value == 1)
          ::kill(::getpid(), SIGTERM);
    }
  }
}

void ignoreSignal(int) {}

}  // namespace

bool isFirstProcess() {
  return ::getpid() == 1;
}

void powerOff() {
  ::sync();
  ::reboot(RB_POWER_OFF);
  for (;;) ::pause();
}

void fail() {
  ::sync();
  ::reboot(RB_AUTOBOOT);
  for (;;) ::pause();
}

void run() {
  // An escaped exception would end the first process, and the kernel would hang in its panic.
  std::set_terminate([] { fail(); });
  // The signals boot() waits for: blocked before any thread starts, and not at their default
  // action, which the kernel ignores for the first process.
  for (int sig : {SIGTERM, SIGINT, SIGUSR1}) ::signal(sig, ignoreSignal);
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1}) sigaddset(&signals, sig);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  mountOne("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
  mountOne("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC);
  mountOne("devtmpfs", "/dev", "devtmpfs", MS_NOSUID, "mode=0755");
  mountOne("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
  mountOne("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
  loadModules();
  attachConsole();

  BootOptions options;
  options.realMachine = true;
  options.kernel = "/proc/self/exe";
  options.commandLine = readText("/proc/cmdline");
  options.cpus = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  struct sysinfo info {};
  if (::sysinfo(&info) == 0) options.memoryMiB = info.totalram * info.mem_unit / 1048576;
  if (waitFor("/dev/vda", 10)) options.disk = "/dev/vda";
  options.mac = readText("/sys/class/net/eth0/address");
  options.shares = mountShares();
  // Without the watcher the power button would do nothing: as any other fault of the boot.
  if (!threads().start(watchPowerButton)) fail();

  boot(options);
  // Only a failed boot comes back.
  fail();
}

}  // namespace tavrin::guest::Init
