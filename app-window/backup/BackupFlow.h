#pragma once
// The backup as a state machine without windows, threads or clocks of its own: the app's Qt
// layer feeds it the folder, the time on each tick, the user's Cancel, the host's
// acknowledgements and the copy's result, and shows what it says. TavrinOS is stopped through
// the host's command words, copied while the status file says "stopped", and started again
// after a copy or a failure alike.
// One thread drives it: the app's Qt main thread (a test's own).
#include <filesystem>
#include <optional>
#include <string>

#include "BackupCopy.h"
#include "HostFiles.h"

namespace tavrin::backup {

class Flow {
 public:
  // The world the flow acts on; the app's is the host's files, its command socket and a copy
  // thread, a test's is fakes.
  class Env {
   public:
    virtual ~Env() = default;
    virtual HostStatus status() = 0;
    virtual bool alive(int pid) = 0;
    // The host's words for an update under way, absent when there is none.
    virtual std::optional<std::string> busy() = 0;
    // Posts the word; whether the host acknowledged it comes back through acknowledged(),
    // never inside this call.
    virtual void post(const std::string& word) = 0;
    virtual std::optional<CopyFailure> prepare(const std::filesystem::path& into, CopyPlan& plan) = 0;
    // Runs the copy elsewhere; its end comes back through copyFinished.
    virtual void startCopy(const CopyPlan& plan) = 0;
    virtual void cancelCopy() = 0;
    // Removes a prepared copy's partial folder.
    virtual void discard(const CopyPlan& plan) = 0;
    // Removes a finished copy that cannot be trusted.
    virtual void remove(const std::filesystem::path& copy) = 0;
  };

  // restarting: the outcome waits for the host to acknowledge "start".
  enum class Stage { idle, stopping, copying, restarting, done };

  struct Outcome {
    bool ok = false;
    std::string message;  // one sentence: where the copy is, or why there is none
    std::string detail;   // what became of TavrinOS; may be empty
    std::filesystem::path folder;
  };

  // The host writes "stopping" in the same step as it acknowledges "stop": a state that has
  // not moved this long after the acknowledgement was left alone (an update took the word's
  // place, or no machine ran).
  static constexpr double settleWithin = 2;
  // The host's clean stop has 90 s before it forces the machine off.
  static constexpr double stopWithin = 150;

  explicit Flow(Env& env) : env_(env) {}

  // now: seconds on any steady clock, the same for every call.
  void begin(const std::filesystem::path& into, double now);
  void tick(double now);
  void cancel();
  void copyFinished(const std::optional<CopyFailure>& failure);
  // The host's answer to a posted word: acknowledged, or not in time.
  void acknowledged(const std::string& word, bool acknowledged, double now);

  Stage stage() const { return stage_; }
  const Outcome& outcome() const { return outcome_; }
  const CopyPlan& plan() const { return plan_; }

 private:
  void startCopy();
  void fail(const std::string& why);
  // Done, after TavrinOS is started again when the flow stopped it.
  void finish(Outcome outcome, const std::string& noStart, const std::string& started,
              const std::string& notStarted);
  bool stateSettled(double now) const { return stopAckedAt_ && now - *stopAckedAt_ >= settleWithin; }
  std::string sentence(const CopyFailure& failure) const;

  Env& env_;
  Stage stage_ = Stage::idle;
  Outcome outcome_;
  std::filesystem::path into_;
  CopyPlan plan_;
  bool prepared_ = false;
  bool owesStart_ = false;  // the flow stopped TavrinOS and starts it again
  bool wasError_ = false;
  bool sawStopping_ = false;
  double stopPostedAt_ = 0;
  std::optional<double> stopAckedAt_;
  std::string started_, notStarted_;  // the outcome's detail once "start" is answered
  std::optional<double> bootStartedAt_;
  std::optional<std::string> cancelled_;  // why the flow cancelled the copy itself
};

}  // namespace tavrin::backup
