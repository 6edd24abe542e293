#pragma once
// Keeps TavrinOS current: the update journal (the crash-safe state of a run), the
// scheduler, the disk copy before an install, the install and its verification, and the
// put-back of the copy when an install fails, also after a restart of the host.
// Main loop only; every callback holds the object weakly.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "osupdates/UpdateMachine.h"
#include "osupdates/UpdateSystem.h"
#include "platform/desktop/Alert.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/HttpClient.h"

namespace tavrin {

class OSUpdates : public std::enable_shared_from_this<OSUpdates> {
 public:
  using json = nlohmann::json;
  using Reason = std::optional<std::string>;

  static constexpr double idleNeeded = 900;
  static constexpr double requestTTL = 900;
  static constexpr double keepCopy = 86'400;
  static constexpr double installLimit = 5'400;
  static constexpr double windowLimit = 600;
  static constexpr int64_t freeNeeded = 12'000'000'000;
  // The free space the guest needs to start: a full copy must leave it.
  static constexpr int64_t startMinimum = 2'000'000'000;
  static constexpr int nightStart = 1;
  static constexpr int nightEnd = 5;
  static constexpr double headsUpLead = 300;
  static constexpr double testerEvery = 300;
  static constexpr double testerPostpone = 10'800;
  static constexpr int freezeWatchdog = 30;
  static double autoEveryAtNight();
  static const std::set<std::string>& active();

  struct HeadsUp {
    std::string target;
    double at = 0;
    double since = 0;
    bool tester = false;
  };

  // What the rest of the host tells the updater and hears from it; each call's default is
  // the host without other work.
  class Host {
   public:
    virtual ~Host() = default;
    // Other host work (a guest update, a quit) that a run gives way to.
    virtual bool otherWork() const { return false; }
    // Whether a guest update (payload, cold transaction or open journal) is under way.
    virtual bool upgradeOpen() const { return false; }
    // The journal or the status text changed.
    virtual void updatesChanged() {}
  };

  // Its timers and the local calendar come from loop.
  OSUpdates(std::shared_ptr<RunLoop> loop, std::shared_ptr<UpdateMachine> vm,
            std::shared_ptr<UpdateSystem> system, std::shared_ptr<Host> host = nullptr);

  const std::shared_ptr<RunLoop> loop;

  std::shared_ptr<UpdateMachine> vm;
  // The URL session for the guest's health probe.
  std::shared_ptr<HttpClient> http;
  // Where "Update TavrinOS Now…" asks and answers.
  std::shared_ptr<Alerts> alerts;
  bool busy = false;
  double lastAutoCheck = -std::numeric_limits<double>::infinity();
  std::unique_ptr<ActivityToken> activity;
  std::shared_ptr<Timer> timer;
  // Starts the guest again once an abandoned run's stop has ended.
  std::shared_ptr<Timer> restartTimer;
  bool firstSetupAsked = false;
  std::optional<HeadsUp> headsUp;
  std::optional<std::string> lastWaitingLog;
  std::optional<std::string> lastSkipLog;

  // Files.
  static std::filesystem::path dir();
  static std::filesystem::path journalURL();
  static std::filesystem::path copyURL();
  // The image a put-back replaced, kept by a second name until the guest is up again.
  static std::filesystem::path replacedURL();
  static std::filesystem::path activityURL();
  static std::filesystem::path firstSetupURL();
  static std::filesystem::path diskURL();
  static std::filesystem::path failureLogURL();

  // The journal and the status (Journal.cpp, Status.cpp).
  static json journal();
  void save(const json& changes);
  void phase(const std::string& name);
  void tellGuest(const std::string& phase, const std::string& result, const Reason& reason);
  static std::string reasonCode(const Reason& reason);
  std::optional<std::string> statusText() const;
  std::optional<std::string> blocked() const;
  // The copy exists and the journal says it could not be put back.
  static bool copyIsOnlyGoodState();
  static bool isVersion(const std::string& text);
  static bool newer(const std::string& a, const std::string& than);
  // The app reported, within 90 s of now, that it is recording.
  static bool appRecording(double now);
  std::optional<double> postponedUntil() const;
  void setPostponedUntil(std::optional<double> date);
  std::optional<std::string> postponedNight() const;
  void setFirstSetup(const std::string& state, const json& extra = json::object());

  // Scheduling (Scheduler.cpp).
  void start();
  void tick();
  void autoTick();
  void headsUpTick();
  void startHeadsUp(const std::string& target, bool tester);
  void clearHeadsUp();
  std::optional<std::string> notNow() const;
  bool onACPower() const;
  static bool qaAnyTime();
  static bool testersChannel();
  bool tester() const;
  bool mayCheck(double now, bool tester) const;
  bool atNight(double date) const;
  std::string nightKey(double date) const;
  static bool expired(const json& request, double now);
  void skipLog(const std::string& text);
  void noteChannel(const json& answer);
  void joinTestersOnce();
  bool firstSetupUpdateOnce();

  // The backup (Backup.cpp).
  void run(const std::string& kind, const std::string& target);
  void backUp(const std::string& kind, const json& status);
  void liveBackup(const std::string& kind);
  void stopAndCopy(const std::string& kind, const std::string& why);
  void copyAndBoot(const std::string& kind);
  void copied(const std::string& kind, double started);
  void copyFailed(const Status& copy);
  void abandon(const std::string& reason);
  void whenRunning(double limit, std::function<void(bool)> check);

  // Install, monitor and verify (Install.cpp).
  void install(const std::string& kind);
  void installStarted();
  void installSkipped(const json& reply);
  void monitor(double started);
  void verify(const json& status);
  void probe(const std::string& installed, double deadline);

  // Restore, finish and recovery (Restore.cpp).
  void restore(const std::string& reason);
  void finish(const std::string& result, const Reason& reason);
  void prepareBoot();
  void resume();
  void dropOldCopy();
  // Drops the replaced image off the loop (freeing its blocks takes long) once the guest is up.
  void dropReplacedWhenUp();

  // The menu's "Update TavrinOS Now…" (UpdateNow.cpp).
  void updateNowFromMenu();

  // A guest answer as a JSON object; absent when it failed, is not JSON or not an object.
  static std::optional<json> object(const Result<std::string>& answer);

 private:
  struct Poll;
  void pollStep(const std::shared_ptr<Poll>& poll);
  void putBack(const std::string& reason);
  void thawStep(const std::string& kind, bool copied, const std::string& why, double started,
                double frozenAt);
  void beginActivity();
  void send(const std::string& command, double timeout = 60,
            std::function<void(std::shared_ptr<OSUpdates>, Result<std::string>)> completion = nullptr);
  void after(double seconds, std::function<void(std::shared_ptr<OSUpdates>)> fn);
  void waitingRequest(const std::string& target, const Result<std::string>& answer);
  void startFromRequest(const std::string& target);
  bool otherWork() const { return host_->otherWork(); }
  std::shared_ptr<UpdateSystem> system_;
  const std::shared_ptr<Host> host_;
};

}  // namespace tavrin
