/*
 * Drives a TavrinBringJob through its text requests against a temporary home folder with small
 * Hermes and Claude samples, and checks the JSON replies, the archives in the inbox and the system
 * log. The fixture hands the job its services: the real tools, wrapped so a test can hold a zip
 * run, fake its exit status, fake the free space or count calls. Packing goes on after a request
 * has been answered, so a test waits on the gate or polls the state before it checks results. The
 * services capture the fixture, so TearDown lets packing end and shuts the queues down before the
 * members go away.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "bring/BringTestSupport.h"
#include "bring/TavrinBringJob.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
namespace Bring = TavrinBringFromMac;
using json = nlohmann::json;
using test::TempDir;
using test::writeFile;
using namespace test::bring;

// Holds zip of one source until released, so a test sees the job mid-way.
class Gate {
 public:
  // Call this before the pack request, or the zip may already be past the gate. entered_ is not
  // reset here, so after a second hold in one test waitEntered would return at once.
  void hold(const std::string& id) {
    std::lock_guard<std::mutex> g(m_);
    held_ = id;
    open_ = false;
  }
  // held_ stays set, so later zips of that source still reach the wait but find open_ true and go
  // straight on.
  void release() {
    std::lock_guard<std::mutex> g(m_);
    open_ = true;
    cv_.notify_all();
  }
  // Runs on the thread that is about to start zip. The source is recognised by the archive name in
  // the fourth argument: holding "hermes" stops a path containing ".hermes.zip.partial". The size
  // is tested first so that a shorter argument list is never indexed.
  void pass(const std::vector<std::string>& args) {
    std::unique_lock<std::mutex> g(m_);
    if (held_.empty() || args.size() < 4 || args[3].find("." + held_ + ".zip.partial") == std::string::npos)
      return;
    entered_ = true;
    // The test thread in waitEntered and the zip thread below share one condition variable, so
    // both sides use notify_all and each wait checks its own flag.
    cv_.notify_all();
    cv_.wait(g, [&] { return open_; });
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> g(m_);
    // The time limit turns a zip that never starts into a failed assertion instead of a hang.
    return cv_.wait_for(g, std::chrono::seconds(20), [&] { return entered_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::string held_;
  bool open_ = true;
  bool entered_ = false;
};

class TavrinBringJobTest : public ::testing::Test {
 protected:
  // The paths below are built from root, so it has to be declared before them.
  TempDir root;
  fs::path home = root / "home";
  fs::path work = root / "support/bring-from-mac";
  fs::path inbox = root / "shared/Inbox";
  // Atomic because the services and the folder lookup can run on a packing thread while the test
  // thread reads or changes these values.
  std::atomic<bool> shared{true};
  std::atomic<int> chatCounts{0};
  std::atomic<int> freeAsked{0};
  // Gets the zero-based number of the free-space query, counted over the whole test and not per
  // pack. With nullopt the pack goes ahead. It has no lock, so replace it only while nothing is
  // packing.
  std::function<std::optional<int64_t>(int call)> free = [](int) { return std::nullopt; };
  // When set, zip is not run and this exit status is reported in its place. Like free, change it
  // only between packs.
  std::optional<int32_t> zipStatus;
  Gate gate;
  std::mutex logLock;
  std::vector<std::string> systemLog;
  std::shared_ptr<WorkQueues> queues = std::make_shared<WorkQueues>();
  std::shared_ptr<TavrinBringJob> job;

  void SetUp() override {
    TavrinBringJob::Services services;
    services.run = [this](const std::string& path, const std::vector<std::string>& args,
                          const fs::path& folder) {
      if (path == "/usr/bin/zip") {
        // The gate comes before the forced status, so a held zip can also be made to fail.
        gate.pass(args);
        if (zipStatus) return Bring::ToolResult{*zipStatus, "zip error: Interrupted"};
      }
      return Bring::runTool(path, args, folder);
    };
    services.chatCount = [this](const fs::path& db) {
      ++chatCounts;
      return Bring::hermesChats(db);
    };
    services.freeBytes = [this](const fs::path& at) {
      EXPECT_EQ(at, home);
      // The post-increment passes the old value, so the first query is call 0.
      return free(freeAsked++);
    };
    services.systemLog = [this](const std::string& line) {
      std::lock_guard<std::mutex> g(logLock);
      systemLog.push_back(line);
    };
    // The inbox is looked up through a callback, so a test that flips shared after this point
    // changes what later requests see.
    job = TavrinBringJob::make(
        home, work,
        [this]() -> std::optional<fs::path> {
          if (!shared) return std::nullopt;
          return inbox;
        },
        queues, services);
    smallHermes(home);
    smallClaude(home);
  }

  void TearDown() override {
    // A test that stopped at a fatal assertion may have left a zip held. Without this release the
    // wait below would run into its deadline. Releasing a gate that holds nothing does no harm.
    gate.release();
    EXPECT_TRUE(waitUntilNotPacking());
    queues->shutDown();
  }

  std::string ask(const std::string& request) { return job->reply(request); }
  std::string status() { return ask("bring-status"); }

  // Returns false after 30 seconds, so callers must check the result before they rely on a
  // finished state.
  bool waitUntilNotPacking() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (job->state().value("state", "") == "packing") {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

TEST_F(TavrinBringJobTest, PacksInRequestOrderShowingProgressThenClears) {
  // Holding the second source gives a fixed moment at which the first archive is complete and the
  // pack is still running.
  gate.hold("claude-code");
  EXPECT_EQ(ask("bring-status"), R"({"state":"idle"})");
  EXPECT_EQ(ask("bring-pack hermes,claude-code"), R"({"ok":true,"state":"packing"})");
  ASSERT_TRUE(gate.waitEntered());
  // Replies are compared as whole strings. That works because nlohmann::json keeps object keys
  // sorted, so "done" comes before "ids" and "state".
  EXPECT_EQ(status(),
            R"({"done":["Hermes on this Mac.zip"],"ids":["hermes","claude-code"],"state":"packing"})");
  EXPECT_TRUE(fs::exists(inbox / "Hermes on this Mac.zip"));
  // A second pack is refused even though its source is already finished, because the running pack
  // as a whole counts.
  EXPECT_EQ(ask("bring-pack hermes"), R"({"error":"busy","ok":false})");
  gate.release();
  ASSERT_TRUE(waitUntilNotPacking());
  EXPECT_EQ(
      status(),
      R"({"done":["Hermes on this Mac.zip","Claude Code on this Mac.zip"],"ids":["hermes","claude-code"],)"
      R"("state":"done"})");
  EXPECT_EQ(zipMember(inbox / "Claude Code on this Mac.zip", "CLAUDE.md"), "be brief\n");
  // Free space is asked for once per source: two sources, two queries.
  EXPECT_EQ(freeAsked, 2);

  EXPECT_EQ(ask("bring-clear"), R"({"ok":true,"removed":2})");
  EXPECT_FALSE(fs::exists(inbox / "Hermes on this Mac.zip"));
  EXPECT_FALSE(fs::exists(inbox / "Claude Code on this Mac.zip"));
  EXPECT_EQ(status(), R"({"state":"idle"})");
  EXPECT_EQ(ask("bring-clear"), R"({"ok":true,"removed":0})");
  EXPECT_TRUE(systemLog.empty());
  // The sources are still there.
  EXPECT_TRUE(fs::exists(home / ".hermes/state.db"));
  EXPECT_TRUE(fs::exists(home / ".claude/CLAUDE.md"));
}

// Ids are not trimmed. In "hermes, claude-code" the second piece is " claude-code", which matches
// nothing and is dropped, so only hermes is packed. Empty and unknown pieces are skipped, repeats
// are kept, and "nothing" is the answer when no piece is left.
TEST_F(TavrinBringJobTest, PackIdsAreSplitAtCommasAndMatchedExactly) {
  struct Case {
    const char* request;
    const char* packed;  // the "ids" packed, or nullptr for "nothing"
  } cases[] = {
      {"bring-pack hermes, claude-code", R"(["hermes"])"},
      {"bring-pack hermes,bogus", R"(["hermes"])"},
      {"bring-pack bogus,claude-code", R"(["claude-code"])"},
      {"bring-pack ,hermes,,hermes,", R"(["hermes","hermes"])"},
      {"  bring-pack claude-code", R"(["claude-code"])"},
      {"bring-pack bogus", nullptr},
      {"bring-pack", nullptr},
      {"bring-pack ", nullptr},
      {"bring-pack  hermes", nullptr},
      {"bring-pack HERMES", nullptr},
      {"bring-pack hermes claude-code", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    if (!c.packed) {
      EXPECT_EQ(ask(c.request), R"({"error":"nothing","ok":false})");
      // A refused request leaves no trace in the state. The check holds after packed cases too,
      // since each of those ends with a clear.
      EXPECT_EQ(status(), R"({"state":"idle"})");
      continue;
    }
    EXPECT_EQ(ask(c.request), R"({"ok":true,"state":"packing"})");
    ASSERT_TRUE(waitUntilNotPacking());
    json s = job->state();
    EXPECT_EQ(s["state"], "done");
    EXPECT_EQ(s["ids"].dump(), c.packed);
    // A source named twice is also listed twice in "done", so the two lengths stay equal.
    EXPECT_EQ(s["done"].size(), s["ids"].size());
    ask("bring-clear");
  }
}

// The command ends at the first space: "bring-status now please" is a status request, while a tab
// stays part of the word and makes it unknown. Leading spaces are skipped and case matters.
TEST_F(TavrinBringJobTest, CommandsAreExactAndOthersUnknown) {
  struct Case {
    const char* request;
    const char* answer;
  } cases[] = {
      {"bring-status", R"({"state":"idle"})"},
      {"   bring-status", R"({"state":"idle"})"},
      {"bring-status now please", R"({"state":"idle"})"},
      {"bring-clear", R"({"ok":true,"removed":0})"},
      {"bring-", R"({"error":"unknown","ok":false})"},
      {"bring-foo", R"({"error":"unknown","ok":false})"},
      {"Bring-status", R"({"error":"unknown","ok":false})"},
      {"bring-statusx", R"({"error":"unknown","ok":false})"},
      {"bring-status\tx", R"({"error":"unknown","ok":false})"},
      {"", R"({"error":"unknown","ok":false})"},
      {"   ", R"({"error":"unknown","ok":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.request), c.answer) << c.request;
}

TEST_F(TavrinBringJobTest, ScanAndPackNeedASharedFolder) {
  shared = false;
  EXPECT_EQ(ask("bring-scan"), R"({"found":[],"ok":true,"shared":false})");
  EXPECT_EQ(chatCounts, 0);  // the home folder was not walked
  EXPECT_EQ(ask("bring-pack hermes"), R"({"error":"nothing","ok":false})");
  EXPECT_EQ(status(), R"({"state":"idle"})");
  // The refused pack did not create the inbox either.
  EXPECT_FALSE(fs::exists(inbox));

  shared = true;
  // The size of the Hermes database is read from the disk and the remaining sample files add 28
  // bytes. The Claude sample has a fixed size of 25.
  EXPECT_EQ(
      ask("bring-scan"),
      R"({"found":[)"
      R"({"bytes":)" +
          std::to_string(fs::file_size(home / ".hermes/state.db") + 28) +
          R"(,"chats":2,"id":"hermes","label":"Hermes","memories":1,"projects":0,"skills":1},)"
          R"({"bytes":25,"chats":2,"id":"claude-code","label":"Claude Code","memories":1,"projects":1,"skills":0}],)"
          R"("ok":true,"shared":true})");
  // Both sources report chats, but only one count goes through the chatCount service.
  EXPECT_EQ(chatCounts, 1);
}

TEST_F(TavrinBringJobTest, FailuresShowInStatusAndOnlyToolFailuresAreLogged) {
  // No room for the second source: the first stays done.
  free = [](int call) -> std::optional<int64_t> {
    if (call == 0) return std::nullopt;
    // Free space equal to the reserve leaves no room for the archive, so the second query fails
    // the pack.
    return Bring::reserveBytes;
  };
  // The third id shows that a failure ends the whole pack: Hermes is in "done" once, although it
  // was asked for twice.
  ask("bring-pack hermes,claude-code,hermes");
  ASSERT_TRUE(waitUntilNotPacking());
  int64_t claude = 0;
  for (const auto& e : Bring::plan("claude-code", home)) claude += e.size;
  json s = job->state();
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["done"].dump(), R"(["Hermes on this Mac.zip"])");
  EXPECT_EQ(s["ids"].dump(), R"(["hermes","claude-code","hermes"])");
  // The room needed is twice the planned size: the Claude plan is 25 bytes, so the message says
  // 50.
  EXPECT_EQ(s["error"], Bring::PackError::noRoom(2 * claude).plain());
  EXPECT_EQ(s["error"], "Your Mac needs about 50 bytes more free space to bring this in.");
  EXPECT_TRUE(systemLog.empty());

  // From failed a new pack starts again; a failing tool is logged.
  free = [](int) { return std::nullopt; };
  zipStatus = 9;
  EXPECT_EQ(ask("bring-pack claude-code"), R"({"ok":true,"state":"packing"})");
  ASSERT_TRUE(waitUntilNotPacking());
  // "done" is empty because a new pack starts its own list and drops that of the failed one.
  EXPECT_EQ(status(),
            R"({"done":[],"error":"Copying from your Mac didn't work. Try again.","ids":["claude-code"],)"
            R"("state":"failed"})");
  // The log names the tool and quotes its output, while the status shows only the plain sentence.
  EXPECT_EQ(systemLog, std::vector<std::string>{"bring from Mac: zip: zip error: Interrupted"});

  // An empty plan is no fault of the tools.
  zipStatus.reset();
  fs::remove_all(home / ".claude");
  ask("bring-pack claude-code");
  ASSERT_TRUE(waitUntilNotPacking());
  EXPECT_EQ(job->state()["error"], "There was nothing to bring from this Mac.");
  EXPECT_EQ(systemLog.size(), 1u);

  // A file-system failure is logged with its own words and shown as the plain failure.
  fs::remove_all(root / "shared");
  // With a plain file at this path the folder shared/Inbox cannot be created, which gives a
  // failure that comes from the file system and not from a tool.
  writeFile(root / "shared", "a file where the shared folder was");
  ask("bring-pack hermes");
  ASSERT_TRUE(waitUntilNotPacking());
  EXPECT_EQ(job->state()["error"], "Copying from your Mac didn't work. Try again.");
  ASSERT_EQ(systemLog.size(), 2u);
  // The rest of the line is the system's own wording, so only the prefix and the mention of the
  // path are checked.
  EXPECT_EQ(systemLog[1].rfind("bring from Mac: ", 0), 0u);
  EXPECT_NE(systemLog[1].find("shared"), std::string::npos) << systemLog[1];

  // Clearing takes only what was made: the first Hermes archive.
  EXPECT_EQ(ask("bring-clear"), R"({"ok":true,"removed":1})");
}

TEST_F(TavrinBringJobTest, ClearWhilePackingRemovesWhatIsMadeAndKeepsPacking) {
  gate.hold("claude-code");
  ask("bring-pack hermes,claude-code");
  ASSERT_TRUE(gate.waitEntered());
  EXPECT_EQ(ask("bring-clear"), R"({"ok":true,"removed":1})");
  EXPECT_FALSE(fs::exists(inbox / "Hermes on this Mac.zip"));
  EXPECT_EQ(job->state()["state"], "packing");
  gate.release();
  ASSERT_TRUE(waitUntilNotPacking());
  EXPECT_EQ(job->state()["state"], "done");
  // One and not two: the archive removed by the first clear is not counted again.
  EXPECT_EQ(ask("bring-clear"), R"({"ok":true,"removed":1})");
  EXPECT_FALSE(fs::exists(inbox / "Claude Code on this Mac.zip"));
}

TEST_F(TavrinBringJobTest, SeveralConnectionsAtOnce) {
  // Keeps the accepted pack running until every thread has its answer. If it could finish early, a
  // later pack request might be accepted as well.
  gate.hold("hermes");
  constexpr int kThreads = 12;
  // Sized up front so that each thread writes only its own slot and needs no lock. The slots are
  // read after the joins.
  std::vector<std::string> answers(kThreads);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      // Twelve threads split by i % 3 give four packs, four status requests and four scans.
      const char* request = i % 3 == 0 ? "bring-pack hermes" : i % 3 == 1 ? "bring-status" : "bring-scan";
      answers[i] = ask(request);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  int accepted = 0, busy = 0;
  for (int i = 0; i < kThreads; ++i) {
    json a = json::parse(answers[i]);
    if (i % 3 == 0) {
      accepted += a.value("ok", false);
      busy += a.value("error", "") == "busy";
    } else if (i % 3 == 1) {
      // Either state is right, depending on whether a pack got in first. "done" cannot appear
      // while the gate is shut.
      EXPECT_TRUE(a["state"] == "idle" || a["state"] == "packing") << answers[i];
    } else {
      EXPECT_EQ(a["found"].size(), 2u) << answers[i];
    }
  }
  EXPECT_EQ(accepted, 1);
  // Of the 12 / 3 = 4 pack requests one is accepted, which leaves 3 that are told "busy".
  EXPECT_EQ(busy, kThreads / 3 - 1);
  ASSERT_TRUE(gate.waitEntered());
  gate.release();
  ASSERT_TRUE(waitUntilNotPacking());
  EXPECT_EQ(status(), R"({"done":["Hermes on this Mac.zip"],"ids":["hermes"],"state":"done"})");
}

}  // namespace
}  // namespace tavrin
