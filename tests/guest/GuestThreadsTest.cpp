// The guest's threads: the owner runs each work at once on a thread of its own and joins it
// once it ended, stop() waits for no work; and the guest as a process, whose burst of
// connections leaves no thread behind and whose power-off waits for no connection that hangs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "base/UniqueFd.h"
#include "guest/Threads.h"
#include "protocol/GuestServices.h"
#include "protocol/HybridVsock.h"
#include "support/DataHome.h"
#include "support/FakeVsock.h"
#include "support/HostProcess.h"
#include "support/TestEnv.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using guest::Threads;

int threadsOf(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// A gate the works wait at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  bool open = false;
  void pass() {
    std::unique_lock<std::mutex> lock(mutex);
    ++arrived;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
  }
  void waitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return arrived >= n; });
  }
  void openUp() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(GuestThreads, ABurstOfWorksRunsAtOnceAndLeavesNoThreadOnceTheyEnded) {
  Threads threads;
  const int rest = threadsOf(::getpid());
  Gate gate;
  constexpr int kBurst = 50;
  // Each waits for all of them: works run one after another would never end.
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(threads.start([&gate] { gate.pass(); }).ok());
  gate.waitFor(kBurst);
  EXPECT_GE(threadsOf(::getpid()), rest + kBurst);
  gate.openUp();
  // Nothing starts after the burst: the owner itself joins what ended.
  EXPECT_TRUE(eventually([&] { return threads.unjoined() == 0; })) << threads.unjoined() << " not joined";
  EXPECT_TRUE(eventually([&] { return threadsOf(::getpid()) <= rest; }))
      << threadsOf(::getpid()) << " threads, " << rest << " before the burst";
}

TEST(GuestThreads, StopJoinsWhatEndedAndWaitsForNoWorkThatHangs) {
  Threads threads;
  Gate hung;
  std::atomic<bool> quickRan{false};
  ASSERT_TRUE(threads.start([&hung] { hung.pass(); }).ok());
  ASSERT_TRUE(threads.start([&quickRan] { quickRan = true; }).ok());
  hung.waitFor(1);
  ASSERT_TRUE(eventually([&] { return quickRan && threads.running() == 1; }));
  threads.stop();  // returns with the hung work still running
  EXPECT_EQ(threads.unjoined(), 1u) << "the work that ended is joined";
  // A work that ends after the stop waits for the end of the owner: at an exit it would be
  // ended and unjoined.
  hung.openUp();
  EXPECT_TRUE(eventually([&] { return threads.parked() == 1; }));
  EXPECT_EQ(threads.unjoined(), 1u);
  // The owner's end lets it end and joins it.
}

class GuestProcessThreads : public HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    image = home->path() / "os";
    vsock = home->path() / "vsock";
    ASSERT_TRUE(makeImage(image, "simulated", "1.0.0"));
    guest = bootGuest(image, vsock, home->path() / "console.out", "console=hvc0");
    ASSERT_TRUE(eventually([&] { return console().find("is up") != std::string::npos; })) << console();
  }
  void TearDown() override {
    guest.reset();
    HomeFixture::TearDown();
  }
  std::string console() { return readFile(home->path() / "console.out"); }
  // A connection to the control port, past its CONNECT line; the guest waits for its command.
  UniqueFd control() {
    auto connected = HybridVsock::connectUnix(HybridVsock::guestSocket(vsock));
    if (!connected) return UniqueFd();
    UniqueFd fd = std::move(*connected);
    if (!writeAll(fd.get(), "CONNECT " + std::to_string(GuestServices::control.port) + "\n"))
      return UniqueFd();
    auto ok = HybridVsock::readLine(fd.get());
    return ok && ok->rfind("OK ", 0) == 0 ? std::move(fd) : UniqueFd();
  }
  // The answer to one command on a connection made for it.
  std::string ask(const std::string& line) {
    UniqueFd fd = control();
    if (!fd || !writeAll(fd.get(), line + "\n")) return "";
    return readAll(fd.get());
  }
  pid_t pid() { return guest->pid(); }

  fs::path image, vsock;
  std::unique_ptr<ChildProcess> guest;
};

TEST_F(GuestProcessThreads, TwoHundredConnectionsAtOnceLeaveNoThreadBehind) {
  ASSERT_EQ(ask(std::string(GuestServices::Command::work)), "[]\n");
  // At rest once that connection's thread is gone: two looks in a row see the same count.
  int rest = -1;
  ASSERT_TRUE(eventually([&] {
    const int last = std::exchange(rest, threadsOf(pid()));
    return last == rest;
  }));
  std::vector<UniqueFd> burst;
  for (int i = 0; i < 200; ++i) {
    burst.push_back(control());
    ASSERT_TRUE(burst.back()) << i;
  }
  EXPECT_GE(threadsOf(pid()), rest + 200) << "each connection on a thread of its own";
  for (auto& fd : burst) {
    ASSERT_TRUE(writeAll(fd.get(), std::string(GuestServices::Command::work) + "\n"));
    EXPECT_EQ(readAll(fd.get()), "[]\n");
  }
  burst.clear();
  EXPECT_TRUE(eventually([&] { return threadsOf(pid()) <= rest; }, 10))
      << threadsOf(pid()) << " threads, " << rest << " before the burst";
  EXPECT_EQ(ask(std::string(GuestServices::Command::work)), "[]\n");
}

TEST_F(GuestProcessThreads, ThePowerButtonEndsTheGuestWhileAConnectionHangs) {
  UniqueFd hanging = control();
  ASSERT_TRUE(hanging);
  guest->signal(SIGTERM);
  EXPECT_EQ(guest->waitExit(10), 0) << console();
  EXPECT_NE(console().find("reboot: Power down"), std::string::npos) << console();
}

}  // namespace
}  // namespace tavrin::test
