// A guest that ties up the host's workers: link connections that never speak and a burst of
// browser connections while the guest is paused. The host's own exchanges with the guest
// (the stop's power-off on the control port, the readiness probe of the next boot) still go
// through at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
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

// The children of pid, from every one of its threads.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t child;
    while (in >> child) children.push_back(child);
  }
  return children;
}

class LoopbackWorkerBounds : public test::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(makeHost());
    host->launch();
    ASSERT_TRUE(host->waitForState("running")) << host->log();
  }
};

TEST_F(LoopbackWorkerBounds, SilentGuestLinksAndAPausedGuestDoNotHoldUpTheHostsOwnExchanges) {
  const fs::path vsock = host->vsockDir();
  ASSERT_FALSE(vsock.empty());
  auto guests = childrenOf(host->process().pid());
  ASSERT_EQ(guests.size(), 1u) << "the guest is the host's only child";
  const pid_t guest = guests.front();
  const double firstBoot = host->status().value("bootStartedAt", 0.0);

  // More silent link connections than any pool of workers holds.
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 100; ++i) {
    auto fd = HybridVsock::connectUnix(HybridVsock::hostSocket(vsock, TavrinShared::hostOpenURLPort));
    ASSERT_TRUE(fd) << i << ": " << fd.message();
    silent.push_back(std::move(*fd));
  }
  // Browsers knock while the guest cannot answer.
  ASSERT_EQ(::kill(guest, SIGSTOP), 0);
  std::vector<UniqueFd> browsers;
  for (int i = 0; i < 100; ++i) {
    UniqueFd fd(test::connectLoopback(TavrinShared::uxPort));
    ASSERT_TRUE(fd) << i;
    writeAll(fd.get(), "GET /tavrin/health HTTP/1.0\r\n\r\n");
    browsers.push_back(std::move(fd));
  }
  ASSERT_EQ(::kill(guest, SIGCONT), 0);

  // The stop sends its power-off over the control port: the guest goes down on that, long
  // before the stop's budget would force it.
  ASSERT_EQ(host->ctl({"post", "restart"}), 0);
  ASSERT_TRUE(test::eventually([&] { return host->logHas("TavrinOS powered off"); }, 15)) << host->log();
  EXPECT_FALSE(host->logHas("timed out")) << host->log();
  // The next boot's readiness probe gets through.
  EXPECT_TRUE(test::eventually(
      [&] {
        auto s = host->status();
        return s.value("bootStartedAt", 0.0) > firstBoot && s.value("state", "") == "running";
      },
      20))
      << host->log();
}

}  // namespace
}  // namespace tavrin
