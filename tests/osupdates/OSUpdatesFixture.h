/*
 * Runs the real updater against a scripted guest, a fake computer and a fake host, with time that
 * moves only when a test says so. SetUp() connects them; a test then usually calls offer() to
 * script a guest with an update, starts a run and calls advance(). Commands are answered on the
 * loop, while disk work runs on real threads that advance() waits for after each virtual second.
 * The disk and its copy are small text files such as "release 1.0.0", so an install or a restore
 * can be seen in their content.
 */
#pragma once
// A scripted guest and computer for the OS updater on the virtual-time loop.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "basics/TavrinShared.h"
#include "osupdates/OSUpdates.h"
#include "platform/foundation/HttpClient.h"
#include "support/FakeHttp.h"
#include "support/FakeVsock.h"
#include "support/TestEnv.h"

namespace tavrin::test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using GuestState = UpdateMachine::State;

// The guest machine: answers control commands from a script on the main loop; a command
// without an answer fails when its timeout has passed.
class FakeGuest : public UpdateMachine {
 public:
  explicit FakeGuest(std::shared_ptr<RunLoop> loop) : loop_(std::move(loop)) {}
  State state() const override { return state_; }
  std::optional<int64_t> freeBytes() const override { return free; }
  void start() override {
    // Counted before the state check, so a start that changes nothing is seen by the tests as
    // well.
    ++startCalls;
    if (state_ != State::stopped && state_ != State::error) return;
    state_ = State::starting;
    // Without a boot time the guest stays in starting until a test or a stop changes it.
    if (!bootsAfter) return;
    loop_->after(*bootsAfter, [this] {
      // The state may have changed during the boot, through stop() or setState(); the timer must
      // not overwrite that.
      if (state_ == State::starting) state_ = bootFails ? State::error : State::running;
    });
  }
  // Exactly one of the callbacks is used. In a state with nothing to stop, completion runs inside
  // the call; otherwise the state turns to stopping and the end comes later from the loop.
  void stop(bool force, double budget, std::function<void()> onTimeout,
            std::function<void()> completion) override {
    ++stopCalls;
    forcedStops += force;
    if (state_ != State::running && state_ != State::starting && state_ != State::error) {
      if (completion) completion();
      return;
    }
    state_ = State::stopping;
    // Only onTimeout runs here, once the budget is used up, and the guest stays in stopping. A
    // test that wants a late power-off sets the state itself.
    if (ignoresPowerOff && !force) {
      loop_->after(budget, [onTimeout] {
        if (onTimeout) onTimeout();
      });
      return;
    }
    // Like the controller: a plug that cannot be pulled ends the stop through onTimeout.
    if (forcedStopFails && force) {
      loop_->post([onTimeout] {
        if (onTimeout) onTimeout();
      });
      return;
    }
    // A forced stop of a guest that ignores the power-off uses the whole budget; other stops take
    // 3 seconds.
    loop_->after(force && ignoresPowerOff ? budget : 3, [this, completion] {
      state_ = State::stopped;
      if (completion) completion();
    });
  }
  void pause(std::function<void(bool)> completion) override {
    ++pauseCalls;
    // pauseFails is read when the loop gets here, not when pause() was called. The state stays
    // running during a pause.
    loop_->post([this, completion] { completion(!pauseFails); });
  }
  void resume(std::function<void(bool)> completion) override {
    ++resumeCalls;
    loop_->post([this, completion] { completion(!resumeFails); });
  }
  // The completion comes from the loop and doesn't run inside the call, so the updater can finish
  // its own step first.
  void control(const std::string& command, double timeout, Answer completion) override {
    sent.push_back(command);
    timeouts.push_back(timeout);
    // Like the controller: no exchange at all while no guest runs.
    if (state_ != State::running)
      return loop_->post([completion] { completion(Status::error("no guest runs")); });
    std::optional<std::string> answer = answerFor(command);
    if (answer) {
      loop_->post([completion, answer] { completion(*answer); });
    } else {
      loop_->after(timeout, [completion] { completion(Status::error("no answer")); });
    }
  }

  // The answer to a command: a script by exact command, else by first word; the last answer
  // of a queue stays. Absent: silence.
  std::optional<std::string> answerFor(const std::string& command) {
    // Called before the lookup, so its effect comes even for a command that then gets silence: a
    // silent update-now still writes the new release.
    if (onCommand) onCommand(command);
    // "freeze 30" is looked up whole and then as "freeze". A scripted silence under the whole
    // command ends the search and doesn't fall through to the first word.
    for (const std::string& key : {command, command.substr(0, command.find(' '))}) {
      auto it = script.find(key);
      if (it == script.end() || it->second.empty()) continue;
      auto a = it->second.front();
      // With the replies A, B, C the calls get A, B, C, C and so on.
      if (it->second.size() > 1) it->second.pop_front();
      return a;
    }
    return std::nullopt;
  }
  // Replaces the whole queue for the key, with whatever was left in it. An absent reply is stored
  // too and means silence.
  void answer(const std::string& key, std::optional<std::string> reply) { script[key] = {std::move(reply)}; }
  void answers(const std::string& key, std::deque<std::optional<std::string>> replies) {
    script[key] = std::move(replies);
  }
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    // Looks only at the start of each command, so "freeze" counts "freeze 30", and
    // "update-headsup" would also count "update-headsup-clear".
    for (const auto& s : sent) n += s.rfind(prefix, 0) == 0;
    return n;
  }
  // Sets the state and nothing else: no boot or stop is scheduled and no callback runs.
  void setState(State s) { state_ = s; }

  std::map<std::string, std::deque<std::optional<std::string>>> script;
  std::function<void(const std::string&)> onCommand;
  std::vector<std::string> sent;
  std::vector<double> timeouts;
  std::optional<int64_t> free = 50'000'000'000;
  std::optional<double> bootsAfter = 20;
  bool bootFails = false;
  bool ignoresPowerOff = false, forcedStopFails = false, pauseFails = false, resumeFails = false;
  int startCalls = 0, stopCalls = 0, forcedStops = 0, pauseCalls = 0, resumeCalls = 0;

 private:
  std::shared_ptr<RunLoop> loop_;
  State state_ = State::running;
};

// Disk copies on the real file system, with failures on demand; a clone is a plain copy.
class FakeDiskCopy : public DiskCopy {
 public:
  Status flush(const fs::path&) override { return Status::OK(); }
  Status clone(const fs::path& from, const fs::path& to) override {
    ++clones;
    if (cloneError) return diskCopyFailure(cloneError);
    // A clone doesn't overwrite, unlike fullCopy(), so the updater has to clear the target first.
    if (fs::exists(to)) return diskCopyFailure(EEXIST);
    std::error_code ec;
    fs::copy_file(from, to, ec);
    return ec ? diskCopyFailure(ec.value()) : Status::OK();
  }
  Status fullCopy(const fs::path& from, const fs::path& to) override {
    ++fullCopies;
    if (fullCopyError) return diskCopyFailure(fullCopyError);
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    return ec ? diskCopyFailure(ec.value()) : Status::OK();
  }
  Status replace(const fs::path& from, const fs::path& to, const fs::path& keepOld) override {
    ++replaces;
    if (replaceError) return diskCopyFailure(replaceError);
    if (!keepOld.empty()) {
      std::error_code ec;
      fs::remove(keepOld, ec);
      // Must come before the rename, which takes the name away from the old file; its content then
      // lives on under keepOld. The remove above is needed because a link can't be made over an
      // existing name.
      fs::create_hard_link(to, keepOld, ec);
    }
    return ::rename(from.c_str(), to.c_str()) == 0 ? Status::OK() : diskCopyFailure(errno);
  }
  Result<int64_t> allocatedBytes(const fs::path& file) override {
    if (allocated) {
      if (*allocated < 0) return diskCopyFailure(EIO);  // -1: unknown
      return *allocated;
    }
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    // Without a set value this is the file's length, 13 for "release 1.0.0", not the blocks it
    // takes on the volume.
    if (ec) return diskCopyFailure(ec.value());
    return static_cast<int64_t>(size);
  }
  int cloneError = 0, fullCopyError = 0, replaceError = 0;
  // Atomic because the copies run on threads of background() while the test reads the counts.
  std::atomic<int> clones = 0, fullCopies = 0, replaces = 0;
  std::optional<int64_t> allocated;
};

class FakeToken : public ActivityToken {
 public:
  // Counts tokens that are alive, so activities is back at 0 only once the updater has let go of
  // its token. The counter belongs to FakeSystem, which has to outlive the token.
  explicit FakeToken(int* open) : open_(open) { ++*open_; }
  ~FakeToken() override { --*open_; }
  bool inhibits() const override { return true; }

 private:
  int* open_;
};

class FakeSystem : public UpdateSystem {
 public:
  bool onACPower() override { return ac; }
  std::optional<double> secondsSinceLastInput() override { return idle; }
  std::unique_ptr<ActivityToken> beginActivity(const std::string&) override {
    return std::make_unique<FakeToken>(&activities);
  }
  DiskCopy& disk() override { return real ? *real : static_cast<DiskCopy&>(copy); }
  // On a thread of its own; while `held`, the work waits for release().
  void background(std::function<void()> work, std::function<void(const Status&)>) override {
    // Raised before the thread exists, so a settle() right after this call can't take the work for
    // finished.
    ++inFlight;
    std::thread([this, work] {
      {
        // The lock ends with this block; work() runs without it, so release() isn't blocked by a
        // copy in progress.
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return !held; });
      }
      work();
      // Lowered after work() has returned, so what it posted is already on the loop when settle()
      // sees 0.
      --inFlight;
    }).detach();
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    held = false;
    cv.notify_all();
  }
  std::atomic<int> inFlight{0};
  bool held = false;  // under mutex
  std::mutex mutex;
  std::condition_variable cv;
  std::shared_ptr<DiskCopy> real;
  bool ac = true;
  std::optional<double> idle = 10'000;
  int activities = 0;
  FakeDiskCopy copy;
};

// The rest of the host as the updater sees it; tests choose its answers.
class FakeUpdatesHost : public OSUpdates::Host {
 public:
  // These are called without a check for an empty function, so a test may replace them but must
  // not clear them.
  std::function<bool()> other = [] { return false; };
  std::function<bool()> upgrade = [] { return false; };
  std::function<void()> changed = [] {};
  bool otherWork() const override { return other(); }
  bool upgradeOpen() const override { return upgrade(); }
  void updatesChanged() override { changed(); }
};

class OSUpdatesFixture : public HttpFixture {
 protected:
  void SetUp() override {
    // Comes first because loop, http and ctx used below are the base fixture's.
    HttpFixture::SetUp();
    http->answer(TavrinShared::localUXHealthURL(), 200);
    fs::create_directories(TavrinShared::osDir());
    fs::create_directories(TavrinShared::logsDir());
    writeFile(OSUpdates::diskURL(), "release 1.0.0");
    guest = std::make_shared<FakeGuest>(loop);
    system = std::make_shared<FakeSystem>();
    // The host is made once per test object and not here. After a second SetUp() other and upgrade
    // keep what a test put there, and changes goes on counting.
    host->changed = [this] { ++changes; };
    updates = std::make_shared<OSUpdates>(loop, guest, system, host);
    updates->http = http;
    updates->alerts = ctx->alerts;
    // Last, so that the log holds nothing from the setup when the test begins.
    clearHostLog();
  }
  void TearDown() override {
    // Must come before settle(), which would otherwise wait for work that is still held.
    system->release();
    settle();
    updates.reset();
    HttpFixture::TearDown();
  }
  // Disk work on other threads has reported back to the loop, and the loop has run it.
  void settle() {
    loop->runUntil([&] { return system->inFlight == 0; });
    // The last thread may have posted its result just before inFlight fell to 0; this runs it.
    loop->drain();
  }
  // Virtual time that lets disk work on other threads report back at each second.
  void advance(double seconds) {
    double end = loop->uptime() + seconds;
    while (loop->uptime() < end) {
      // advance(2.5) goes in steps of 1, 1 and 0.5. A copy begun in one step has reported back
      // before the next, so real copying time doesn't show in virtual time.
      loop->advance(std::min(1.0, end - loop->uptime()));
      settle();
    }
  }

  // A guest whose update service offers `latest` and installs it into disk.img.
  void offer(const std::string& installed, const std::string& latest) {
    // Kept for installs(), which sends it as the first status, so offer() has to be called before
    // that.
    offered =
        json{{"installed", installed}, {"update_available", true}, {"installing", false}, {"latest", latest}};
    guest->answer("update-status", offered.dump());
    guest->answer("update-request-clear", R"({"ok":true})");
    guest->answer("freeze", R"({"frozen":true})");
    guest->answer("thaw", R"({"thawed":true})");
    guest->answer("update-now", R"({"started":true})");
    guest->answer("update-auto", R"({"started":true})");
    guest->answer("update-log", "the guest's update log\n");
    guest->answer("update-phase", "{}");
    guest->answer("update-headsup", "{}");
    guest->answer("update-headsup-clear", "{}");
    // latest is captured by value because the hook is called long after offer() has returned.
    guest->onCommand = [latest](const std::string& c) {
      if (c == "update-now" || c == "update-auto") writeFile(OSUpdates::diskURL(), "release " + latest);
    };
  }
  // The run's status answer, one poll while installing, then `status` for good.
  void installs(const json& status) {
    // Replaces the status from offer(), which would stay the same however often it is polled.
    guest->answers("update-status", {std::optional<std::string>(offered.dump()),
                                     std::optional<std::string>(json{{"installing", true}}.dump()),
                                     std::optional<std::string>(status.dump())});
  }
  json offered;

  json journal() { return OSUpdates::journal(); }
  std::string disk() { return readFile(OSUpdates::diskURL()); }
  bool copyExists() { return fs::exists(OSUpdates::copyURL()); }
  // Finds the text anywhere in the log, so a test can give just the part of a line it cares about.
  bool logged(const std::string& line) { return hostLog().find(line) != std::string::npos; }
  void writeJournal(const json& j) {
    // SetUp() doesn't make this directory itself, and a journal may be written before the first
    // run.
    fs::create_directories(OSUpdates::dir());
    writeFile(OSUpdates::journalURL(), j.dump());
  }

  std::shared_ptr<FakeGuest> guest;
  std::shared_ptr<FakeSystem> system;
  std::shared_ptr<FakeUpdatesHost> host = std::make_shared<FakeUpdatesHost>();
  std::shared_ptr<OSUpdates> updates;
  int changes = 0;
};

}  // namespace tavrin::test
