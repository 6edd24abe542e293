#pragma once
// Turns one lease request into a bounded campaign: ask, read the refusal, then give up,
// ask again after a pause, or release a half-taken lease first and then ask again.
// The caller supplies every effect (lease, release, delay, probe, log) and the loop whose clock
// measures the window.
// step() from any thread: a pure rule; a campaign runs where its effects answer (the host's: the
// main loop).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Status.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/HttpClient.h"

namespace tavrin::TavrinLeaseRetry {

enum class Step { done, retry, releaseThenRetry };

inline constexpr double window = 240;
inline constexpr double interval = 5;
inline const std::string leasePrefix = "Local maintenance deferred:";
inline const std::string recoveryRequired = "maintenance_recovery_required";
inline const std::vector<std::string> settling = {"command-line or terminal session",
                                                  "standalone_session_busy"};
inline const std::vector<std::string> working = {"is still working", "agent_busy", "backend_busy"};
inline const std::vector<std::string> final = {"Hermes session was started outside",
                                               "session_busy",
                                               "runtime_operation_in_flight",
                                               "maintenance_token_mismatch",
                                               "invalid_maintenance_token",
                                               "runtime_maintenance_barrier_unavailable",
                                               "managed_maintenance_unconfigured",
                                               "unknown_runtime_fail_closed",
                                               "owner_required",
                                               "access_required"};
inline const std::vector<std::string> standardSettling = {"Tavrin couldn't check what is running",
                                                          "Tavrin is working on "};

// answer: ok when the lease was granted, else failed with the refusal.
Step step(const Status& answer, double elapsed, double window = TavrinLeaseRetry::window,
          bool engineStarting = false);
bool isWorking(const std::string& reason);

// Whether the guest's agent engine is still starting: a 200 answer whose JSON object has
// "upstream_reachable" false. Calls back on loop.
void engineStarting(HttpClient& http, const std::shared_ptr<RunLoop>& loop, const std::string& url,
                    std::function<void(bool)> callback);

// Every effect of a campaign, given by its caller and held until the campaign ends.
class Campaign {
 public:
  // loop: the caller's; its monotonic clock measures the window, so a change of the wall clock
  // neither ends a campaign early nor stretches it.
  explicit Campaign(std::shared_ptr<RunLoop> loop) : loop_(std::move(loop)) {}
  virtual ~Campaign() = default;
  // One lease request; answered ok when granted, else failed with the refusal.
  virtual void lease(std::function<void(Status)> answered) = 0;
  virtual void release(std::function<void()> completion) = 0;
  // Runs fn after seconds on the loop; the caller may drop it once it has gone itself.
  virtual void after(double seconds, std::function<void()> fn) = 0;
  // Whether the guest's agent engine is still starting; not starting unless told.
  virtual void engineStarting(std::function<void(bool)> callback) { callback(false); }
  // Monotonic seconds on the loop's clock.
  double uptime() const { return loop_->uptime(); }
  virtual void log(const std::string&) {}
  // Once: ok when granted, else failed with the last refusal.
  virtual void done(Status granted) = 0;

 private:
  const std::shared_ptr<RunLoop> loop_;
};

void acquire(std::shared_ptr<Campaign> campaign);

}  // namespace tavrin::TavrinLeaseRetry
