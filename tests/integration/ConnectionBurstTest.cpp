// A burst of idle browser connections through the bridge into the guest's web service, with
// the real host and guest: the guest refuses what is over its limit, ends connections whose
// client has gone or that idle, and both come back to rest.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/UniqueFd.h"
#include "basics/TavrinShared.h"
#include "protocol/GuestServices.h"
#include "protocol/HybridVsock.h"
#include "support/HostUnderTest.h"
#include "support/Loopback.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kBurst = 3000;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

int entries(const fs::path& folder) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}
int threadsOf(pid_t pid) {
  return entries("/proc/" + std::to_string(pid) + "/task");
}
int descriptorsOf(pid_t pid) {
  return entries("/proc/" + std::to_string(pid) + "/fd");
}

// The status code of one GET of the health page, answered within `seconds`; empty otherwise.
std::string health(double seconds) {
  UniqueFd fd(test::connectLoopback(TavrinShared::uxPort));
  if (!fd) return "";
  if (!writeAll(fd.get(), "GET /tavrin/health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) return "";
  std::string answer;
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd p{fd.get(), POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return "";
    char buf[4096];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  // "HTTP/1.x 200 OK": the status code.
  return answer.size() > 12 && answer.rfind("HTTP/1.", 0) == 0 ? answer.substr(9, 3) : "";
}

class LoopbackConnectionBurst : public test::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // The burst's sockets are this process's descriptors.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max < kBurst + 512) GTEST_SKIP() << "the descriptor limit is below the burst";
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_NO_FATAL_FAILURE(makeHost());
  }
  pid_t guestPid() { return host->machinePid(); }
};

TEST_F(LoopbackConnectionBurst, AfterABurstOfIdleConnectionsTheGuestAnswersAndBothComeBackToRest) {
  host->launch();
  ASSERT_TRUE(host->waitForState("running")) << host->log();
  const pid_t hostPid = host->process().pid();
  const pid_t guest = guestPid();
  ASSERT_GT(guest, 0);
  ASSERT_EQ(health(5), "200");
  const int restThreads = threadsOf(hostPid), restFds = descriptorsOf(hostPid);
  const int guestRestFds = descriptorsOf(guest);

  std::vector<UniqueFd> burst;
  for (int i = 0; i < kBurst; ++i) {
    UniqueFd fd(test::connectLoopback(TavrinShared::uxPort));
    ASSERT_TRUE(fd) << i;
    burst.push_back(std::move(fd));
  }
  // Held until the host has taken them all on: its count of descriptors stops growing.
  int peakThreads = 0, peakFds = 0, last = -1;
  for (auto start = Clock::now(); since(start) < 60;) {
    peakThreads = std::max(peakThreads, threadsOf(hostPid));
    int fds = descriptorsOf(hostPid);
    peakFds = std::max(peakFds, fds);
    if (fds == last && fds >= kBurst) break;
    last = fds;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_GE(peakFds, kBurst) << "the host took the burst on";
  EXPECT_LE(descriptorsOf(guest), guestRestFds + 2 * 512 + 16) << "the guest holds no more than its limits";
  burst.clear();
  const auto ended = Clock::now();

  // At once: a new request through the bridge is answered.
  std::string answered;
  while (since(ended) < 2 && answered.empty()) answered = health(2 - since(ended));
  EXPECT_EQ(answered, "200") << "within 2 s of the burst ending";

  // Both come back to rest within 30 s.
  auto calm = [&] {
    return threadsOf(hostPid) <= restThreads * 11 / 10 + 1 &&
           descriptorsOf(hostPid) <= restFds * 11 / 10 + 1 &&
           descriptorsOf(guest) <= guestRestFds * 11 / 10 + 1;
  };
  while (since(ended) < 30 && !calm()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(calm()) << "host threads " << threadsOf(hostPid) << " (rest " << restThreads
                      << "), descriptors " << descriptorsOf(hostPid) << " (rest " << restFds
                      << "); guest descriptors " << descriptorsOf(guest) << " (rest " << guestRestFds << ")";
  EXPECT_EQ(health(2), "200");
  RecordProperty("peakThreads", peakThreads);
  RecordProperty("peakDescriptors", peakFds);
}

// Straight to the guest's service, past the bridge: a client that never sends its request, and
// one that ends its side without a request, each lose their connection.
TEST_F(LoopbackConnectionBurst, TheGuestEndsIdleConnectionsAndThoseItsClientEnded) {
  test::writeFile(dataHome / "os/guest-scenario.json", nlohmann::json{{"httpIdleSeconds", 3}}.dump());
  host->launch();
  ASSERT_TRUE(host->waitForState("running")) << host->log();
  auto open = [&] {
    auto connected = HybridVsock::connectUnix(HybridVsock::guestSocket(host->vsockDir()));
    UniqueFd fd = connected ? std::move(*connected) : UniqueFd();
    if (!fd || !writeAll(fd.get(), "CONNECT " + std::to_string(GuestServices::userInterface.port) + "\n"))
      return UniqueFd();
    auto ok = HybridVsock::readLine(fd.get());
    return ok && ok->rfind("OK ", 0) == 0 ? std::move(fd) : UniqueFd();
  };
  // Ended by the guest: the read sees the end of the stream.
  auto endedWithin = [](int fd, double seconds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
    char c;
    return ::read(fd, &c, 1) <= 0;
  };
  auto idle = open();
  ASSERT_TRUE(idle);
  EXPECT_TRUE(endedWithin(idle.get(), 10)) << "an idle connection times out";
  auto halfClosed = open();
  ASSERT_TRUE(halfClosed);
  ::shutdown(halfClosed.get(), SHUT_WR);
  auto started = Clock::now();
  EXPECT_TRUE(endedWithin(halfClosed.get(), 10));
  EXPECT_LT(since(started), 1.0) << "a client that ended its side is let go at once, not at the timeout";
}

}  // namespace
}  // namespace tavrin
