// tavrin-guest's bring verb driving a whole bring against the job, over the
// Unix socket the guest reaches the host's port 9101 by.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "bring/BringTestSupport.h"
#include "bring/TavrinBringJob.h"
#include "protocol/HybridVsock.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::TempDir;
using namespace test::bring;

// Answers each connection with the job's reply to its one request line.
class JobListener {
 public:
  // One thread serves the connections in turn, so a request waits until the one before it has been
  // answered.
  JobListener(const fs::path& dir, std::shared_ptr<TavrinBringJob> job) : job_(std::move(job)) {
    auto listening = HybridVsock::listenUnix(HybridVsock::hostSocket(dir, 9101));
    EXPECT_TRUE(listening) << listening.message();
    // If listening failed, the descriptor is -1, the first accept fails and the thread ends at
    // once.
    fd_ = listening ? listening->release() : -1;
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // This is the loop's only way out; the destructor brings it about by shutting the
        // listening socket down.
        if (c < 0) return;
        char buf[2100];
        // One read is taken as the whole request. An error or an early close gives an empty line,
        // which still goes to the job.
        ssize_t n = ::read(c, buf, sizeof buf);
        std::string line(buf, n > 0 ? static_cast<size_t>(n) : 0);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        std::string reply = job_->reply(line) + "\n";
        (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // Shutting the socket down wakes an accept that is blocked. The join comes last in the body, so
  // the thread is gone before the members it uses are destroyed.
  ~JobListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

 private:
  std::shared_ptr<TavrinBringJob> job_;
  int fd_ = -1;
  std::thread thread_;
};

// Splits at newlines without adding an empty piece after a final one: "a\nb\n" and "a\nb" both
// give "a" and "b". Without a newline the length passed to `substr` is oversized, and it takes the
// rest.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

TEST(BringGuestLink, TheGuestDrivesAWholeBring) {
  TempDir root;
  fs::path home = root / "home", inbox = root / "files/Inbox";
  smallHermes(home);
  smallClaude(home);
  // The callback below refers to the local `inbox`, which is declared before the job.
  auto queues = std::make_shared<WorkQueues>();
  auto job = TavrinBringJob::make(
      home, root / "work", [&]() -> std::optional<fs::path> { return inbox; }, queues);
  fs::path guest = test::binDir() / "tavrin-guest";

  // No host listening: every request is unavailable.
  auto r = Process::output(guest.string(), {"bring", "--vsock", root.path().string(), "bring-status"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 1);
  EXPECT_EQ(r->text, "unavailable\n");

  // Declared after the folder and the job, so it is destroyed before them and its thread is joined
  // while both still exist.
  JobListener host(root.path(), job);
  // Three requests go out in one run, and the last one is repeated until the bring is done, so the
  // number of answers varies.
  r = Process::output(guest.string(), {"bring", "--vsock", root.path().string(), "--until-done", "bring-scan",
                                       "bring-pack hermes,claude-code", "bring-status"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0) << r->text;
  auto answers = lines(r->text);
  ASSERT_GE(answers.size(), 3u) << r->text;
  json scan = json::parse(answers[0]);
  EXPECT_EQ(scan["shared"], true);
  ASSERT_EQ(scan["found"].size(), 2u);
  EXPECT_EQ(scan["found"][0]["id"], "hermes");
  EXPECT_EQ(scan["found"][1]["id"], "claude-code");
  EXPECT_EQ(answers[1], R"({"ok":true,"state":"packing"})");
  // Checks the polls between the pack answer and the final one. With exactly three answers there
  // are none, since 2 + 1 < 3 is false.
  for (size_t i = 2; i + 1 < answers.size(); ++i) EXPECT_EQ(json::parse(answers[i])["state"], "packing");
  EXPECT_EQ(
      answers.back(),
      R"({"done":["Hermes on this Mac.zip","Claude Code on this Mac.zip"],"ids":["hermes","claude-code"],)"
      R"("state":"done"})");
  EXPECT_EQ(zipMember(inbox / "Hermes on this Mac.zip", "memories/notes.md"), "remember the milk\n");

  // Answers come in the order of the requests: two files removed, then none, then an error for a
  // verb the job does not know.
  r = Process::output(guest.string(),
                      {"bring", "--vsock", root.path().string(), "bring-clear", "bring-clear", "bring-nope"});
  ASSERT_TRUE(r);
  EXPECT_EQ(
      r->text,
      "{\"ok\":true,\"removed\":2}\n{\"ok\":true,\"removed\":0}\n{\"error\":\"unknown\",\"ok\":false}\n");
  // Clearing empties the Inbox but leaves the folder itself, since `is_empty` would throw on a
  // missing path.
  EXPECT_TRUE(fs::is_empty(inbox));
}

}  // namespace
}  // namespace tavrin
