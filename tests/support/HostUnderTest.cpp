/*
 * Drives one host process and observes it from outside. makeImage prepares the disk under the data
 * home, launch starts the host on it, and waitForState polls the status file found there; status,
 * log and console are read afresh on each call. guestCommand goes to the guest itself, through the
 * socket folder that vsockDir finds. host_ is empty before launch and after drop, so kill9 needs a
 * launched host. The machine and the installed tree are read by makeImage and launch, so they have
 * to be chosen first.
 */
#include "support/HostUnderTest.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "base/UniqueFd.h"
#include "basics/TavrinShared.h"
#include "platform/files/Xdg.h"
#include "platform/foundation/UserDefaults.h"
#include "protocol/GuestServices.h"
#include "protocol/HybridVsock.h"
#include "support/DataHome.h"
#include "support/FakeVsock.h"
#include "support/TestEnv.h"

namespace tavrin::test {

namespace fs = std::filesystem;
using nlohmann::json;

json guestStateIn(const fs::path& image) {
  // The guest's layout: a 16-byte magic, then a JSON object ended by a NUL, within 64 KiB.
  const std::string magic = "TAVRINOS-DISK-1\n";
  std::ifstream in(image, std::ios::binary);
  std::string head(65536, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // Cuts the buffer to what was read. A missing file leaves it empty and fails the magic test;
  // without the cut, the buffer's own NUL padding would pass for the end of a truncated state.
  head.resize(static_cast<size_t>(in.gcount()));
  if (head.rfind(magic, 0) != 0) return nullptr;
  // The search starts after the 16 bytes of magic: a NUL at offset 40 makes bytes 16 to 39 the
  // JSON text.
  const size_t end = head.find('\0', magic.size());
  if (end == std::string::npos) return nullptr;
  // The last argument turns exceptions off, so malformed text comes back as a discarded value and
  // is returned as null.
  auto j = json::parse(head.substr(magic.size(), end - magic.size()), nullptr, false);
  return j.is_discarded() ? json(nullptr) : j;
}

HostUnderTest::HostUnderTest(fs::path dataHome, fs::path scratch)
    : dataHome(std::move(dataHome)), scratch(std::move(scratch)) {}

HostUnderTest::~HostUnderTest() = default;

void HostUnderTest::useInstalled(const fs::path& prefix) {
  hostExecutable_ = installedHost(prefix);
  binDir_ = prefix / "bin";
}

pid_t HostUnderTest::machinePid() {
  if (!host_) return 0;
  const std::string pid = std::to_string(host_->pid());
  // The kernel lists the main thread's children here, separated by spaces, and the first is taken.
  // An empty or vanished file leaves child at 0.
  std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
  pid_t child = 0;
  children >> child;
  return child;
}

void HostFixture::makeHost(const std::string& dataHomeName, const std::string& version,
                           const std::vector<std::string>& extra, const std::string& machine) {
  dataHome = home->path() / dataHomeName;
  host = std::make_unique<HostUnderTest>(dataHome, home->path());
  // Has to come before makeImage, which passes the backend on to the image.
  host->useMachine(machine);
  ASSERT_TRUE(host->makeImage(version, extra)) << readFile(home->path() / "make-image.out");
}

void HostFixture::TearDown() {
  host.reset();
  HomeFixture::TearDown();
}

bool HostUnderTest::makeImage(const std::string& version, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--memory-mib", "256"};
  args.insert(args.end(), extra.begin(), extra.end());
  // The test:: prefix is needed: inside the class, this method hides the free function of the same
  // name.
  return test::makeImage(dataHome / "os", machine_, version, args, 60, scratch / "make-image.out",
                         binDir_ / "tavrin-guest");
}

void HostUnderTest::launch(const std::vector<std::string>& extraEnv,
                           std::optional<std::vector<std::string>> args) {
  std::vector<std::string> env = extraEnv;
  // Named unless the test asks for "auto": unset is "auto", which boots the real machine where
  // KVM can run it.
  if (machine_ != "auto") {
    EXPECT_TRUE(UserDefaults::set(TavrinShared::hostBundleID, "MachineBackend", machine_).ok());
  }
  if (machine_ == "qemu") {
    // This machine's KVM opens but cannot run a guest (nested): emulation unless told otherwise.
    const char* accel = std::getenv("TAVRIN_QEMU_ACCEL");
    // An accelerator named in the test's own environment wins; an unset or empty variable gives
    // tcg.
    env.push_back(std::string("TAVRIN_QEMU_ACCEL=") + (accel && *accel ? accel : "tcg"));
  }
  // The new process starts before the assignment destroys an earlier one, so end the old host
  // first when the two must not overlap on the data home.
  host_ = std::make_unique<ChildProcess>(hostExecutable_, args ? *args : hostArgs(dataHome), env, output());
}

bool HostUnderTest::waitForState(const std::string& states, double timeoutSeconds) {
  return eventually(
      [&] {
        const std::string now = state();
        // No readable state yet. Returning here also keeps an empty entry in the list from
        // matching.
        if (now.empty()) return false;
        size_t start = 0;
        for (;;) {
          size_t bar = states.find('|', start);
          // Compares whole names, so "run" does not match "running". For "running|stopped" the
          // first pass compares the 7 characters from 0, and the next starts at 8.
          if (states.compare(start, bar == std::string::npos ? std::string::npos : bar - start, now) == 0)
            return true;
          if (bar == std::string::npos) return false;
          start = bar + 1;
        }
      },
      timeoutSeconds);
}

bool HostUnderTest::launchAndWaitRunning(const std::vector<std::string>& extraEnv) {
  launch(extraEnv);
  return waitForState("running");
}

void HostUnderTest::kill9() {
  host_->signal(SIGKILL);
  host_->waitExit(20);
}

void HostUnderTest::drop() {
  host_.reset();
}

int HostUnderTest::ctl(const std::vector<std::string>& args, std::string* output, double timeoutSeconds) {
  const fs::path out = scratch / "tavrinctl.out";
  // ChildProcess appends to its log file, so the output of an earlier call would otherwise come
  // back with this one's.
  fs::remove(out);
  ChildProcess c(binDir_ / "tavrinctl", args, {}, out);
  // -100 stays clear of the values for signals, such as -10 for SIGKILL. A tavrinctl that ran out
  // of time is killed when c goes out of scope.
  int status = c.waitExit(timeoutSeconds).value_or(-100);
  if (output) *output = readFile(out);
  return status;
}

std::string HostUnderTest::guestCommand(const std::string& line, double timeoutSeconds) {
  const fs::path dir = vsockDir();
  if (dir.empty()) return "";
  auto connected = HybridVsock::connectToGuest(dir, GuestServices::control.port, timeoutSeconds);
  if (!connected) return "";
  UniqueFd fd = std::move(connected->fd);
  const std::string request = line + "\n";
  if (!writeAll(fd.get(), request)) return "";
  std::string answer;
  // Reading gets a time limit of its own, counted from here and not from the start of the call.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd.get(), POLLIN, 0};
    // The answer ends when the guest closes the connection, on an error or at the deadline. What
    // arrived until then is returned, so a late guest can give a partial answer.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

json HostUnderTest::status() {
  auto j = json::parse(readFile(dataHome / "host-status.json"), nullptr, false);
  // state() calls value() on the result, which throws on anything but an object, so a missing or
  // half-written file has to become an empty one.
  return j.is_object() ? j : json::object();
}

std::string HostUnderTest::log() {
  return readFile(dataHome / "logs/host.log") + readFile(output());
}

std::string HostUnderTest::console() {
  return readFile(dataHome / "logs/console.log");
}

fs::path HostUnderTest::vsockDir() {
  fs::path newest;
  fs::file_time_type newestTime{};
  std::error_code ec;
  auto runtime = Xdg::runtimeDir();
  if (!runtime) return newest;
  for (fs::recursive_directory_iterator it(*runtime, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != "vsock.sock") continue;
    auto t = fs::last_write_time(it->path(), ec);
    // A socket that vanished since it was listed leaves ec set and is passed over. Among several
    // sockets the one modified last wins.
    if (!ec && (newest.empty() || t > newestTime)) {
      newest = it->path().parent_path();
      newestTime = t;
    }
  }
  return newest;
}

}  // namespace tavrin::test
