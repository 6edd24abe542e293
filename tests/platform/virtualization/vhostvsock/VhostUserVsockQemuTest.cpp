// The vsock device backend under a real QEMU and a real Linux guest: the guest's own vsock
// driver connects out, accepts, refuses, and moves data both ways through the backend.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/virtualization/vhostvsock/VhostUserVsock.h"
#include "protocol/HybridVsock.h"
#include "support/HostProcess.h"
#include "support/LoopThread.h"
#include "support/TestEnv.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The next line, or why there is none.
std::string lineOrNone(int fd) {
  auto line = HybridVsock::readLine(fd);
  return line ? *line : "<none: " + line.message() + ">";
}

// A cpio archive in the "newc" form the kernel unpacks as its initramfs.
class Cpio {
 public:
  void directory(const std::string& name) { entry(name, 040755, {}); }
  void file(const std::string& name, const std::string& data, unsigned mode = 0100644) {
    entry(name, mode, data);
  }
  std::string finish() {
    entry("TRAILER!!!", 0, {});
    return out_;
  }

 private:
  void entry(const std::string& name, unsigned mode, const std::string& data) {
    char head[111];
    std::snprintf(head, sizeof head, "070701%08X%08X%08X%08X%08X%08X%08zX%08X%08X%08X%08X%08zX%08X", ino_++,
                  mode, 0u, 0u, 1u, 0u, data.size(), 0u, 0u, 0u, 0u, name.size() + 1, 0u);
    out_.append(head, 110);
    out_.append(name);
    out_.push_back('\0');
    pad();
    out_.append(data);
    pad();
  }
  void pad() { out_.append((4 - out_.size() % 4) % 4, '\0'); }
  std::string out_;
  unsigned ino_ = 1;
};

std::optional<fs::path> onPath(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    if (::access((fs::path(dir) / name).c_str(), X_OK) == 0) return fs::path(dir) / name;
  }
  return std::nullopt;
}

// Reads until end of stream or `limit` bytes; the count.
uint64_t drain(int fd, uint64_t limit = UINT64_MAX) {
  std::vector<char> buffer(1 << 16);
  uint64_t total = 0;
  while (total < limit) {
    ssize_t n = ::read(fd, buffer.data(), std::min<uint64_t>(buffer.size(), limit - total));
    if (n <= 0) break;
    total += static_cast<uint64_t>(n);
  }
  return total;
}

// A thread beside a test body. A failed ASSERT_* returns from the body while the thread runs,
// and a joinable std::thread's destructor would abort the process, leaving QEMU running: this
// one, when its scope is left early, makes the thread return (`stop`) and joins it, so the
// failure stays recorded and the fixture's TearDown stops QEMU.
class TestThread {
 public:
  TestThread(std::function<void()> stop, std::function<void()> body)
      : stop_(std::move(stop)), thread_(std::move(body)) {}
  TestThread(const TestThread&) = delete;
  TestThread& operator=(const TestThread&) = delete;
  ~TestThread() { stopAndJoin(); }
  // Waits for the thread to end on its own.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  void stopAndJoin() {
    if (!thread_.joinable()) return;
    stop_();
    thread_.join();
  }

 private:
  std::function<void()> stop_;
  std::thread thread_;
};

class VhostUserVsockQemu : public ::testing::Test {
 protected:
  void SetUp() override {
    qemu_ = onPath("qemu-system-x86_64");
    if (!qemu_) GTEST_SKIP() << "qemu-system-x86_64 is not installed (./run test installs it)";
    for (const auto& entry : fs::directory_iterator("/boot")) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("vmlinuz-", 0) == 0 && fs::is_directory("/usr/lib/modules/" + name.substr(8))) {
        kernel_ = entry.path();
        modules_ = "/usr/lib/modules/" + name.substr(8) + "/kernel";
      }
    }
    if (kernel_.empty()) GTEST_SKIP() << "no distribution kernel with its modules (./run test installs it)";
    dir_ = std::make_unique<TempDir>();
    fs::create_directories(dir_->path() / "vsock");
  }

  void TearDown() override {
    qemuProcess_.reset();
    loop_.call([this] { device_.reset(); });
  }

  void writeInitrd(const fs::path& to) {
    Cpio cpio;
    cpio.file("init", readFile(TAVRIN_VSOCK_TEST_INIT), 0100755);
    cpio.directory("modules");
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
      const fs::path ko = modules_ / (std::string(module) + ".ko");
      ASSERT_TRUE(fs::exists(ko)) << ko;
      char name[64];
      std::snprintf(name, sizeof name, "modules/%02d-%s.ko", n++, fs::path(module).filename().c_str());
      cpio.file(name, readFile(ko));
    }
    writeFile(to, cpio.finish());
  }

  void boot() {
    const fs::path vsock = dir_->path() / "vsock";
    auto started = VhostUserVsock::start(loop_.loop(), dir_->path() / "vhost.sock", vsock, 3,
                                         [this](const std::string& line) {
                                           std::lock_guard<std::mutex> lock(logMutex_);
                                           log_.push_back(line);
                                         });
    ASSERT_TRUE(started) << started.message();
    device_ = std::move(*started);
    auto listening = HybridVsock::listenUnix(HybridVsock::hostSocket(vsock, 9101));
    ASSERT_TRUE(listening) << listening.message();
    hostListener_ = std::move(*listening);
    ASSERT_NO_FATAL_FAILURE(writeInitrd(dir_->path() / "initrd"));
    // Software emulation: /dev/kvm exists on these machines, yet a guest under it stalls in early boot.
    args_ = {"-machine",    "q35",
             "-accel",      "tcg",
             "-m",          "256M",
             "-object",     "memory-backend-memfd,id=mem,size=256M,share=on",
             "-numa",       "node,memdev=mem",
             "-kernel",     kernel_.string(),
             "-initrd",     (dir_->path() / "initrd").string(),
             "-append",     "console=ttyS0 panic=-1 loglevel=4",
             "-nodefaults", "-display",
             "none",        "-no-reboot",
             "-serial",     "file:" + (dir_->path() / "console.log").string(),
             "-chardev",    "socket,id=vsk,path=" + (dir_->path() / "vhost.sock").string(),
             "-device",     "vhost-user-vsock-pci,chardev=vsk"};
    // Started by the test's own thread: a test killed at its timeout takes QEMU with it.
    qemuProcess_ = std::make_unique<ChildProcess>(*qemu_, args_, std::vector<std::string>{},
                                                  dir_->path() / "qemu.log", SIGKILL);
  }

  std::string console() {
    return readFile(dir_->path() / "console.log") + readFile(dir_->path() / "qemu.log");
  }

  // The guest's connection to host port 9101, within a minute of boot.
  UniqueFd acceptGuest() {
    pollfd p{hostListener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return UniqueFd();
    return UniqueFd(::accept(hostListener_.get(), nullptr, nullptr));
  }

  UniqueFd connectGuest(uint32_t port, std::string& error) {
    auto connected = HybridVsock::connectToGuest(dir_->path() / "vsock", port, 20);
    if (!connected) {
      error = connected.message();
      return UniqueFd();
    }
    return std::move(connected->fd);
  }

  std::optional<fs::path> qemu_;
  fs::path kernel_;
  fs::path modules_;
  std::unique_ptr<TempDir> dir_;
  LoopThread loop_{true};  // these tests time the device against a real guest
  std::unique_ptr<VhostUserVsock> device_;
  std::unique_ptr<ChildProcess> qemuProcess_;
  std::vector<std::string> args_;
  UniqueFd hostListener_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

TEST_F(VhostUserVsockQemu, RealGuestConnectsAcceptsRefusesAndMovesData) {
  ASSERT_NO_FATAL_FAILURE(boot());
  UniqueFd guest = acceptGuest();
  ASSERT_TRUE(guest) << console();
  ASSERT_TRUE(writeAll(guest.get(), "from the host\n"));
  EXPECT_EQ(lineOrNone(guest.get()), "from the host") << console();

  std::string error;
  UniqueFd refused = connectGuest(6000, error);
  EXPECT_FALSE(refused) << "no guest service listens on 6000";

  UniqueFd echo = connectGuest(5000, error);
  ASSERT_TRUE(echo) << error << console();
  const int rounds = 2000;
  const auto pingStart = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    ASSERT_TRUE(writeAll(echo.get(), "x"));
    char c = 0;
    ASSERT_EQ(::read(echo.get(), &c, 1), 1);
    ASSERT_EQ(c, 'x');
  }
  const double roundTripUs =
      std::chrono::duration<double, std::micro>(Clock::now() - pingStart).count() / rounds;

  const uint64_t bulk = 64ull << 20;
  UniqueFd sink = connectGuest(5001, error);
  ASSERT_TRUE(sink) << error;
  const auto inStart = Clock::now();
  std::string chunk(1 << 16, 'd');
  for (uint64_t sent = 0; sent < bulk; sent += chunk.size()) ASSERT_TRUE(writeAll(sink.get(), chunk));
  ::shutdown(sink.get(), SHUT_WR);  // the guest answers once it sees the end
  EXPECT_EQ(lineOrNone(sink.get()), std::to_string(bulk));
  const double inSeconds = std::chrono::duration<double>(Clock::now() - inStart).count();

  UniqueFd source = connectGuest(5002, error);
  ASSERT_TRUE(source) << error;
  const auto outStart = Clock::now();
  ASSERT_TRUE(writeAll(source.get(), std::to_string(bulk) + "\n"));
  EXPECT_EQ(drain(source.get()), bulk) << "the guest's close ends the stream after every byte";
  const double outSeconds = std::chrono::duration<double>(Clock::now() - outStart).count();

  // Both ways at once through one connection, checked byte for byte.
  std::string pattern(8 << 20, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 131 + i / 4096);
  // A guest that stops echoing would leave the writer blocked: shutting the socket down frees it.
  TestThread writer([&] { ::shutdown(echo.get(), SHUT_RDWR); }, [&] { writeAll(echo.get(), pattern); });
  std::string back;
  back.resize(pattern.size());
  size_t got = 0;
  while (got < back.size()) {
    ssize_t n = ::read(echo.get(), back.data() + got, back.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == back.size())
    writer.join();
  else
    writer.stopAndJoin();
  EXPECT_TRUE(back == pattern) << "the echo came back altered after " << got << " bytes";

  std::printf("[ figures  ] round trip %.1f us; host to guest %.1f MiB/s; guest to host %.1f MiB/s\n",
              roundTripUs, 64 / inSeconds, 64 / outSeconds);
  RecordProperty("round_trip_us", std::to_string(roundTripUs));
  RecordProperty("host_to_guest_mib_s", std::to_string(64 / inSeconds));
  RecordProperty("guest_to_host_mib_s", std::to_string(64 / outSeconds));
  std::lock_guard<std::mutex> lock(logMutex_);
  EXPECT_TRUE(log_.empty()) << log_.front();
}

// A guest that shuts a thousand connections down both ways and never resets them, with bytes the
// host does not take: the device resets each 2 s after, so 3 s after the last it holds no more
// than before.
TEST_F(VhostUserVsockQemu, AThousandHalfClosedConnectionsAreFreedWithinThreeSeconds) {
  ASSERT_NO_FATAL_FAILURE(boot());
  UniqueFd guest = acceptGuest();
  ASSERT_TRUE(guest) << console();
  auto listening = HybridVsock::listenUnix(HybridVsock::hostSocket(dir_->path() / "vsock", 9102), 1024);
  ASSERT_TRUE(listening) << listening.message();
  UniqueFd listener = std::move(*listening);
  // The host side accepts and never reads, so what does not fit its socket stays in the device.
  std::vector<UniqueFd> accepted;
  std::atomic<bool> stop{false};
  TestThread acceptor([&] { stop = true; },
                      [&] {
                        while (!stop) {
                          pollfd p{listener.get(), POLLIN, 0};
                          if (::poll(&p, 1, 50) == 1)
                            accepted.emplace_back(::accept(listener.get(), nullptr, nullptr));
                        }
                      });
  // The baseline: the guest's own connection to port 9101, once the device has counted it.
  VhostUserVsock::Holdings baseline = device_->holdings();
  for (const auto until = Clock::now() + std::chrono::seconds(10);
       baseline.connections == 0 && Clock::now() < until; baseline = device_->holdings())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(baseline.connections, 1u);
  VhostUserVsock::Holdings peak = baseline;
  std::atomic<bool> sampling{true};
  TestThread sampler([&] { sampling = false; },
                     [&] {
                       while (sampling) {
                         VhostUserVsock::Holdings now = device_->holdings();
                         peak.connections = std::max(peak.connections, now.connections);
                         peak.bytesBuffered = std::max(peak.bytesBuffered, now.bytesBuffered);
                         std::this_thread::sleep_for(std::chrono::milliseconds(5));
                       }
                     });

  std::string error;
  UniqueFd control = connectGuest(5003, error);
  ASSERT_TRUE(control) << error;
  ASSERT_TRUE(writeAll(control.get(), "1000\n"));
  const std::string answer = lineOrNone(control.get());
  const auto doneAt = Clock::now();
  const VhostUserVsock::Holdings right = device_->holdings();
  sampler.stopAndJoin();
  EXPECT_EQ(answer, "done 1000") << console();

  VhostUserVsock::Holdings after = right;
  while (Clock::now() < doneAt + std::chrono::seconds(3) &&
         (after.connections != baseline.connections || after.bytesBuffered != baseline.bytesBuffered)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = device_->holdings();
  }
  const double afterSeconds = std::chrono::duration<double>(Clock::now() - doneAt).count();
  acceptor.stopAndJoin();
  EXPECT_EQ(accepted.size(), 1000u);
  EXPECT_GT(peak.bytesBuffered, 0u) << "no bytes were ever held: the test proves nothing";
  EXPECT_EQ(after.connections, baseline.connections);
  EXPECT_EQ(after.bytesBuffered, baseline.bytesBuffered);
  std::printf(
      "[ figures  ] baseline %zu connections, %zu bytes; peak %zu, %zu; right after the last shutdown %zu, "
      "%zu; baseline again %.2f s after it\n",
      baseline.connections, baseline.bytesBuffered, peak.connections, peak.bytesBuffered, right.connections,
      right.bytesBuffered, afterSeconds);
  RecordProperty("peak_bytes_buffered", std::to_string(peak.bytesBuffered));
  RecordProperty("connections_right_after", std::to_string(right.connections));
  RecordProperty("bytes_right_after", std::to_string(right.bytesBuffered));
  std::lock_guard<std::mutex> lock(logMutex_);
  bool resetLine = false;
  for (const std::string& line : log_) resetLine |= line.find("were reset") != std::string::npos;
  EXPECT_TRUE(resetLine) << "the device's resets are in its log";
}

}  // namespace
}  // namespace tavrin::test
