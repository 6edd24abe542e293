#pragma once
// Turns one lease request into a bounded campaign: ask, read the refusal, then give up,
// ask again after a pause, or release a half-taken lease first and then ask again.
// The caller supplies every effect (lease, release, delay, probe, clock, log).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/HttpClient.h"
#include "platform/RunLoop.h"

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

using Answer = std::optional<std::string>;

Step step(const Answer& reason, double elapsed, double window = TavrinLeaseRetry::window,
          bool engineStarting = false);
bool isWorking(const std::string& reason);

// Whether the guest's agent engine is still starting: a 200 answer whose JSON object has
// "upstream_reachable" false. Calls back on loop.
void engineStarting(HttpClient& http, const std::shared_ptr<RunLoop>& loop, const std::string& url,
                    std::function<void(bool)> callback);

struct Campaign {
  std::function<void(std::function<void(Answer)>)> lease;
  std::function<void(std::function<void()>)> release;
  std::function<void(double, std::function<void()>)> after;
  std::function<void(std::function<void(bool)>)> engineStarting = [](std::function<void(bool)> c) {
    c(false);
  };
  // Seconds since 1970, on the clock that after() runs on; the wall clock when absent.
  std::function<double()> now;
  double window = TavrinLeaseRetry::window;
  double interval = TavrinLeaseRetry::interval;
  std::function<void(const std::string&)> log = [](const std::string&) {};
  // Once: absent when granted, else the last refusal.
  std::function<void(Answer)> done;
};

void acquire(Campaign campaign);

}  // namespace tavrin::TavrinLeaseRetry
