// The bundled host boots tavrin-guest in a temporary data home.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "protocol/HybridVsock.h"
#include "support/DataHome.h"
#include "support/HostProcess.h"
#include "support/TestEnv.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

class VMIntegration : public HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    data = home->path() / "data";
    ASSERT_TRUE(makeImage(data / "os", "simulated", "1.0.0"));
  }

  nlohmann::json status() {
    // With exceptions turned off, text that is not complete JSON becomes a discarded value, so a
    // poll that reads too early just tries again.
    return nlohmann::json::parse(readFile(data / "host-status.json"), nullptr, false);
  }
  std::string stateNow() {
    auto j = status();
    // A discarded value is not an object and gives "", which matches none of the awaited states.
    return j.is_object() && j.contains("state") ? j["state"].get<std::string>() : "";
  }
  std::vector<fs::path> vsockFolders() {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(home->path() / "run"))
      if (e.path().filename().string().rfind("tavrin-vm-", 0) == 0) out.push_back(e.path());
    return out;
  }
  // Linux lists children per thread, under the thread that created them, so every task of the
  // process is walked. Iterating throws if the process no longer exists.
  std::vector<pid_t> children(pid_t pid) {
    std::vector<pid_t> out;
    for (auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      std::ifstream in(task.path() / "children");
      pid_t child;
      while (in >> child) out.push_back(child);
    }
    return out;
  }

  fs::path data;
};

TEST_F(VMIntegration, TheGuestBootsAtLaunchAndItsPowerOffIsSeen) {
  for (const char* way : {"control port", "power button"}) {
    fs::remove(data / "host-status.json");
    ChildProcess host(hostExecutable(), hostArgs(data));
    ASSERT_TRUE(eventually([&] { return stateNow() == "starting"; }, 20)) << way;
    EXPECT_TRUE(status().contains("bootStartedAt"));
    EXPECT_EQ(status()["pid"], host.pid());
    // The line follows the status file's "starting".
    EXPECT_TRUE(eventually([&] {
      return readFile(data / "logs/host.log").find("starting TavrinOS (cpus=") != std::string::npos;
    }));
    ASSERT_TRUE(
        eventually([&] { return readFile(data / "logs/console.log").find("is up") != std::string::npos; }));
    ASSERT_EQ(vsockFolders().size(), 1u);
    auto guests = children(host.pid());
    ASSERT_EQ(guests.size(), 1u);

    if (std::string(way) == "control port") {
      auto connected = HybridVsock::connectToGuest(vsockFolders()[0], 9100);
      ASSERT_TRUE(connected) << connected.message();
      ASSERT_EQ(::send(connected->fd.get(), "poweroff\n", 9, MSG_NOSIGNAL), 9);
    } else {
      ::kill(guests[0], SIGTERM);
    }
    ASSERT_TRUE(eventually([&] { return stateNow() == "stopped"; }, 20)) << way;
    EXPECT_TRUE(status().contains("bootStartedAt")) << "the last boot's time stays";
    EXPECT_FALSE(status().contains("error"));
    EXPECT_TRUE(children(host.pid()).empty());
    EXPECT_TRUE(vsockFolders().empty());
    EXPECT_NE(readFile(data / "logs/host.log").find("TavrinOS powered off"), std::string::npos);
    host.signal(SIGTERM);
    EXPECT_EQ(host.waitExit(20), 0);
  }
}

TEST_F(VMIntegration, AnUnopenableDiskImageIsAConfigurationError) {
  fs::remove(data / "os/disk.img");
  // A directory cannot be opened for writing even by root, so this fails the same way whichever
  // user runs the tests.
  fs::create_directories(data / "os/disk.img");
  ChildProcess host(hostExecutable(), hostArgs(data));
  ASSERT_TRUE(eventually([&] { return stateNow() == "error"; }, 20));
  // rfind limited to position 0 is a prefix test, which leaves the detail after the colon free to
  // vary.
  EXPECT_EQ(status()["error"].get<std::string>().rfind("VM configuration failed: ", 0), 0u)
      << status().dump();
  EXPECT_TRUE(children(host.pid()).empty());
  EXPECT_TRUE(vsockFolders().empty());
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitExit(20), 0);
}

}  // namespace
}  // namespace tavrin::test
