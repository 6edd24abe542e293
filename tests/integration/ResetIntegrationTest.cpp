// A reset of the bundled host run for real, with its data home in the default place: the
// host stops the guest and quits, and the eraser it leaves behind removes what the plan
// lists while the user's own files beside it stay.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/desktop/CommandSocket.h"
#include "support/HostProcess.h"
#include "support/HostUnderTest.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ChildProcess;
using test::eventually;
using test::readFile;
using test::writeFile;

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The state letter of /proc/PID/stat without reaping anything: 'Z' for an exited child
// nobody has waited for yet, 0 when there is no such process.
char processState(pid_t pid) {
  std::string stat = readFile(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat.rfind(") ");
  return close == std::string::npos ? 0 : stat[close + 2];
}

// The stand-in guest's process, found by the disk it was given.
pid_t guestProcess(const fs::path& disk) {
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = readFile(e.path() / "cmdline");
    if (cmdline.find("tavrin-guest") != std::string::npos && cmdline.find(disk.string()) != std::string::npos)
      return std::stoi(name);
  }
  return 0;
}

class LoopbackReset : public test::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(makeHost(".local/share/Tavrin MVP"));
    support = dataHome;
    cacheEntry = home->path() / ".cache/org.quorvantheon.tavrin.mvp";
    writeFile(cacheEntry / "web/cookies", "c");
    for (auto& f : usersFiles()) writeFile(f, "mine");
    // No --tavrin-data-home: the support folder is the default one.
    host->launch({}, std::vector<std::string>{});
    ASSERT_TRUE(host->waitForState("running")) << host->log();
    ASSERT_TRUE(present(support / "os/disk.img"));
  }
  // Beside what the plan lists, and in Documents.
  std::vector<fs::path> usersFiles() {
    return {home->path() / ".local/share/notes.txt", home->path() / ".cache/other.app/c",
            home->path() / "Documents/letter"};
  }
  bool erased() { return !present(support) && !present(cacheEntry); }
  void expectUsersFilesKept() {
    for (auto& f : usersFiles()) EXPECT_EQ(readFile(f), "mine") << f;
  }
  // The next alert the host shows to an attached client.
  json nextAlert(CommandChannel::Client& client) {
    while (auto line = client.readLine(20))
      if (line->rfind("alert ", 0) == 0) return json::parse(line->substr(6));
    ADD_FAILURE() << "no alert\n" << host->log();
    return json::object();
  }

  fs::path support, cacheEntry;
};

// Started from a shell that does not reap its background jobs while a command runs in the
// foreground: the host has exited but stays a zombie, and the eraser must not wait for it.
TEST_F(LoopbackReset, MenuResetErasesOnceTheHostHasExitedThoughNobodyReapedIt) {
  auto client = CommandChannel::Client::connect(CommandSocket::defaultPath().value()).value();
  ASSERT_TRUE(client.sendLine("watch"));
  ASSERT_TRUE(client.sendLine("run resetTavrinOS"));
  json first = nextAlert(client);
  ASSERT_EQ(first.value("message", ""), "Reset TavrinOS on this Mac?");
  client.sendLine("answer " + std::to_string(first["id"].get<long long>()) + " 1001");
  json second = nextAlert(client);
  ASSERT_EQ(second.value("message", ""), "Type RESET to erase TavrinOS");
  std::string id = std::to_string(second["id"].get<long long>());
  client.sendLine("field " + id + " RESET");
  client.sendLine("answer " + id + " 1001");

  ASSERT_TRUE(eventually([&] { return processState(host->process().pid()) == 'Z'; }, 60)) << host->log();
  EXPECT_TRUE(eventually([&] { return erased(); }, 5));
  EXPECT_EQ(processState(host->process().pid()), 'Z') << "the host must still be unreaped";
  expectUsersFilesKept();
  EXPECT_EQ(host->waitExit(10), 0);
}

TEST_F(LoopbackReset, AppResetWordStopsTheGuestThenTheEraserRemovesTheDataHome) {
  pid_t guest = guestProcess(support / "os/disk.img");
  ASSERT_NE(guest, 0);
  ChildProcess ctl(test::binDir() / "tavrinctl", {"post", "reset"});
  EXPECT_EQ(ctl.waitExit(20), 0);
  EXPECT_EQ(host->waitExit(60), 0) << host->log();
  EXPECT_NE(guestProcess(support / "os/disk.img"), guest) << "the guest was stopped before the host quit";
  EXPECT_TRUE(eventually([&] { return erased(); }, 5));
  expectUsersFilesKept();
}

}  // namespace
}  // namespace tavrin
