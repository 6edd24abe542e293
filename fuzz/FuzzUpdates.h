#pragma once
// The OS updater as the host starts it, on virtual time, with a guest that answers each
// control command from a script and a computer that is idle, on AC power and copies disks
// as plain files.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "app/HostWiring.h"
#include "basics/TavrinShared.h"
#include "osupdates/OSUpdates.h"

namespace tavrin::fuzz {

class ScriptedGuest : public UpdateMachine {
 public:
  // By the command's first word, in turn, the last one for good; a word without an answer
  // gets silence.
  std::map<std::string, std::deque<std::string>> answers;

  explicit ScriptedGuest(std::shared_ptr<RunLoop> loop) : loop_(std::move(loop)) {}
  State state() const override { return state_; }
  std::optional<int64_t> freeBytes() const override { return 50'000'000'000; }
  void start() override {
    if (state_ == State::stopped || state_ == State::error) state_ = State::starting;
    loop_->after(20, [this] {
      if (state_ == State::starting) state_ = State::running;
    });
  }
  void stop(bool, double, std::function<void()>, std::function<void()> completion) override {
    state_ = State::stopping;
    loop_->after(3, [this, completion] {
      state_ = State::stopped;
      if (completion) completion();
    });
  }
  void pause(std::function<void(bool)> completion) override {
    loop_->post([completion] { completion(true); });
  }
  void resume(std::function<void(bool)> completion) override {
    loop_->post([completion] { completion(true); });
  }
  void control(const std::string& command, double timeout, Answer completion) override {
    auto it = answers.find(command.substr(0, command.find(' ')));
    if (state_ != State::running || it == answers.end() || it->second.empty()) {
      loop_->after(state_ == State::running ? timeout : 0,
                   [completion] { completion(Status::error("no answer")); });
      return;
    }
    std::string answer = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    loop_->post([completion, answer] { completion(answer); });
  }

 private:
  std::shared_ptr<RunLoop> loop_;
  State state_ = State::running;
};

class PlainCopies : public DiskCopy {
 public:
  Status flush(const std::filesystem::path&) override { return Status::OK(); }
  Status clone(const std::filesystem::path& from, const std::filesystem::path& to) override {
    std::error_code ec;
    std::filesystem::copy_file(from, to, ec);
    return ec ? diskCopyFailure(ec.value()) : Status::OK();
  }
  Status fullCopy(const std::filesystem::path& from, const std::filesystem::path& to) override {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    return ec ? diskCopyFailure(ec.value()) : Status::OK();
  }
  Status replace(const std::filesystem::path& from, const std::filesystem::path& to,
                 const std::filesystem::path& = {}) override {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    return ec ? diskCopyFailure(ec.value()) : Status::OK();
  }
  Result<int64_t> allocatedBytes(const std::filesystem::path& file) override {
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    if (ec) return diskCopyFailure(ec.value());
    return static_cast<int64_t>(size);
  }
};

class IdleComputer : public UpdateSystem {
 public:
  bool onACPower() override { return true; }
  std::optional<double> secondsSinceLastInput() override { return 10'000; }
  std::unique_ptr<ActivityToken> beginActivity(const std::string&) override { return nullptr; }
  DiskCopy& disk() override { return copies_; }
  // In line: a fuzz run has no other thread to wait for.
  void background(std::function<void()> work, std::function<void(const Status&)> failed) override {
    try {
      work();
    } catch (const std::exception& e) {
      if (failed) failed(Status::error(e.what()));
    }
  }

 private:
  PlainCopies copies_;
};

class HealthyGuestHttp : public HttpClient {
 public:
  void send(HttpRequest, Completion completion) override {
    completion(HttpResponse{200, "{}", Status::OK()});
  }
};

// A fresh data home with an installed guest disk, and a loop at 02:00 UTC (the night
// window) on which the updater runs.
struct UpdaterRun {
  std::shared_ptr<VirtualRunLoop> loop = std::make_shared<VirtualRunLoop>(1'799'978'400.0);
  std::shared_ptr<ScriptedGuest> guest = std::make_shared<ScriptedGuest>(loop);
  // The host's own view of a guest update; remembers that the updater reported a change.
  struct Links : HostWiring::UpdatesLinks {
    std::shared_ptr<bool> ran = std::make_shared<bool>(false);
    void updatesChanged() override { *ran = true; }
  };
  std::shared_ptr<Links> links = std::make_shared<Links>();
  std::shared_ptr<OSUpdates> updates;

  UpdaterRun() {
    home();
    std::error_code ec;
    std::filesystem::remove_all(TavrinShared::supportDir(), ec);
    writeFile(OSUpdates::diskURL(), "release 1.0.0");
    std::filesystem::create_directories(TavrinShared::logsDir());
    updates = std::make_shared<OSUpdates>(loop, guest, std::make_shared<IdleComputer>(), links);
    updates->http = std::make_shared<HealthyGuestHttp>();
  }
  ~UpdaterRun() {
    if (updates && updates->timer) updates->timer->invalidate();
    updates.reset();
    loop->drain();
  }
  // As the host starts it, past its first automatic check and heads-up, then on until the
  // first run has ended, up to a limit of virtual seconds.
  void start(double limit) {
    auto ran = links->ran;
    *ran = false;
    updates->start();
    updates->statusText();
    for (double t = 0; t < limit; t += 60) {
      loop->advance(60);
      const bool settled = !updates->busy && !updates->headsUp;
      if (settled && (*ran || t > OSUpdates::autoEveryAtNight() + OSUpdates::headsUpLead)) break;
    }
  }
};

}  // namespace tavrin::fuzz
