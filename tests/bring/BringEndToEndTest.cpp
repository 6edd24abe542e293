// The guest brings both agents' data through the running host: scan, pack, status until
// done, the archives in the shared folder's Inbox as the guest sees it, and clear.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bring/BringTestSupport.h"
#include "protocol/HybridVsock.h"
#include "support/DataHome.h"
#include "support/HostProcess.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Gives each test a home with an empty shared folder and a simulated OS image, then talks to the
// guest over its control port once the test has started the host.
class LoopbackBringEndToEnd : public HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    data = home->path() / "data";
    shared = home->path() / "Shared Files";
    fs::create_directories(shared);
    // Written before the host starts, so that the host finds the shared folder's path in its data
    // folder.
    writeFile(data / "files-folder.json", json{{"explicit", true}, {"path", shared.string()}}.dump());
    ASSERT_TRUE(makeImage(data / "os", "simulated", "1.0.0"));
  }

  // `rfind` with position 0 matches only at the start, so this is a prefix test. With no such
  // folder the result is an empty path, and the connect that follows reports the failure.
  fs::path vsockFolder() {
    for (auto& e : fs::directory_iterator(home->path() / "run"))
      if (e.path().filename().string().rfind("tavrin-vm-", 0) == 0) return e.path();
    return {};
  }

  // One command on the guest's control port; its whole answer.
  std::string guest(const std::string& command) {
    auto connected = HybridVsock::connectToGuest(vsockFolder(), 9100);
    // The failure comes back as text, so a comparison that fails shows the reason.
    if (!connected) return "connect: " + connected.message();
    // Ownership passes to this function, which closes the descriptor after the answer.
    int fd = connected->fd.release();
    std::string line = command + "\n";
    (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    // Reads until the far end closes or an error occurs, so an answer may span several reads.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }
  // With exceptions off, an answer that is not JSON becomes a discarded value, for which
  // `is_object` is false.
  json guestJSON(const std::string& command) { return json::parse(guest(command), nullptr, false); }

  fs::path data, shared;
};

TEST_F(LoopbackBringEndToEnd, TheGuestBringsBothSourcesThroughTheHost) {
  bring::smallHermes(home->path());
  bring::smallClaude(home->path());
  ChildProcess host(hostExecutable(), hostArgs(data), {}, home->path() / "host.out");
  // Commands need a running guest, so the test waits for the console to say that it is up.
  ASSERT_TRUE(
      eventually([&] { return readFile(data / "logs/console.log").find("is up") != std::string::npos; }, 30));

  json scan = guestJSON("bring bring-scan");
  ASSERT_TRUE(scan.is_object()) << guest("bring bring-scan");
  EXPECT_EQ(scan["ok"], true);
  EXPECT_EQ(scan["shared"], true);
  ASSERT_EQ(scan["found"].size(), 2u);
  EXPECT_EQ(scan["found"][0]["id"], "hermes");
  // The Hermes database holds two top-level sessions and one sub-session; the sub-session is not
  // counted.
  EXPECT_EQ(scan["found"][0]["chats"], 2);
  EXPECT_EQ(scan["found"][1]["id"], "claude-code");
  EXPECT_EQ(scan["found"][1]["chats"], 2);

  EXPECT_EQ(guest("bring bring-pack hermes,claude-code"), R"({"ok":true,"state":"packing"})");
  json status;
  ASSERT_TRUE(eventually(
      [&] {
        // Kept outside the lambda so the last poll can be checked below. A failed connection does
        // not parse to an object and simply leads to another poll.
        status = guestJSON("bring bring-status");
        return status.is_object() && status["state"] != "packing";
      },
      60));
  // Object keys are dumped in alphabetical order, so the text is stable; the arrays keep the order
  // of the pack request.
  EXPECT_EQ(
      status.dump(),
      R"({"done":["Hermes on this Mac.zip","Claude Code on this Mac.zip"],"ids":["hermes","claude-code"],)"
      R"("state":"done"})");

  // The guest sees both archives, whole, in its share's Inbox.
  json inbox = guestJSON("inbox");
  ASSERT_TRUE(inbox.is_object());
  ASSERT_EQ(inbox["files"].size(), 2u) << inbox.dump();
  // The listing puts Claude Code first, although Hermes was packed first.
  EXPECT_EQ(inbox["files"][0]["name"], "Claude Code on this Mac.zip");
  EXPECT_EQ(inbox["files"][1]["name"], "Hermes on this Mac.zip");
  EXPECT_EQ(bring::zipMember(shared / "Inbox/Hermes on this Mac.zip", "memories/notes.md"),
            "remember the milk\n");
  EXPECT_EQ(bring::zipMember(shared / "Inbox/Claude Code on this Mac.zip", "projects/p/a.jsonl"),
            "{\"a\":1}\n");

  // The second clear finds nothing left and still succeeds.
  EXPECT_EQ(guest("bring bring-clear"), R"({"ok":true,"removed":2})");
  EXPECT_EQ(guest("bring bring-clear"), R"({"ok":true,"removed":0})");
  EXPECT_EQ(guestJSON("inbox")["files"].size(), 0u);

  // Every request but the status polls is in the host's log, cut to 40 characters.
  std::string log = readFile(data / "logs/host.log");
  EXPECT_NE(log.find("bring from Mac: bring-scan\n"), std::string::npos);
  // The request is 29 characters long, under the limit of 40, so it is logged whole.
  EXPECT_NE(log.find("bring from Mac: bring-pack hermes,claude-code\n"), std::string::npos);
  EXPECT_EQ(log.find("bring from Mac: bring-status"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::test
