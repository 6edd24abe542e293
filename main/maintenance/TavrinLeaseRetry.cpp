/*
 * Repeats a lease request until it is granted, refused for good, or the window has run out. A Run
 * asks through its Campaign and lets step() judge the answer by the wording of the refusal; then
 * it finishes, pauses and asks again, or releases the lease first. The callbacks handed to the
 * Campaign own the Run, so it lives as long as one of them is pending.
 */
#include "maintenance/TavrinLeaseRetry.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "basics/Log.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/HttpClient.h"

namespace tavrin::TavrinLeaseRetry {

namespace {

bool containsAny(const std::string& text, const std::vector<std::string>& list) {
  for (const auto& entry : list)
    if (text.find(entry) != std::string::npos) return true;
  return false;
}

bool beginsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

class Run : public std::enable_shared_from_this<Run> {
 public:
  explicit Run(std::shared_ptr<Campaign> c) : c_(std::move(c)) {}

  // Needs the Run to be owned by a shared_ptr already, since ask() calls shared_from_this().
  void begin() {
    start_ = c_->uptime();
    ask();
  }

 private:
  void ask() {
    auto self = shared_from_this();
    c_->lease([self](Status answer) { self->answered(std::move(answer)); });
  }

  void answered(Status answer) {
    const double elapsed = c_->uptime() - start_;
    // The engine is probed only when its state can change the outcome. step() is tried as if the
    // engine were starting: "agent_busy" at 10 s gives retry, so the probe is sent; at 240 s it
    // gives done, and no probe is needed.
    if (!answer && isWorking(answer.message()) && step(answer, elapsed, window, true) == Step::retry) {
      auto self = shared_from_this();
      c_->engineStarting([self, answer, elapsed](bool starting) { self->decide(answer, elapsed, starting); });
      return;
    }
    decide(answer, elapsed, false);
  }

  void decide(const Status& answer, double elapsed, bool starting) {
    const std::string n = std::to_string(attempt_);
    auto self = shared_from_this();
    auto next = [self] {
      ++self->attempt_;
      self->ask();
    };
    switch (step(answer, elapsed, window, starting)) {
      case Step::done:
        // A campaign settled on its first try logs nothing here.
        if (attempt_ > 1)
          c_->log(!answer ? "maintenance lease still refused after " + n +
                                " tries: " + escapeControls(answer.message())
                          : "maintenance lease granted on try " + n);
        c_->done(answer);
        return;
      case Step::retry:
        c_->log("maintenance lease not ready yet (try " + n + ", " +
                std::to_string(static_cast<long long>(elapsed)) + " s" +
                (starting ? ", Hermes engine still starting" : "") +
                "): " + escapeControls(answer.message()));
        c_->after(interval, next);
        return;
      case Step::releaseThenRetry:
        c_->log("maintenance lease half taken (try " + n + "); releasing it, then asking again");
        // The release reports no outcome, so the next request follows after the pause whether or
        // not it worked.
        c_->release([self, next] { self->c_->after(interval, next); });
        return;
    }
  }

  const std::shared_ptr<Campaign> c_;
  double start_ = 0;
  long long attempt_ = 1;
};

}  // namespace

bool isWorking(const std::string& reason) {
  return containsAny(reason, working);
}

// The order of the tests is part of the rule, since one text can match several lists.
Step step(const Status& answer, double elapsed, double window, bool engineStarting) {
  if (answer.ok()) return Step::done;
  // An answer at 239 s can still lead to one more request about 5 s later; an answer at 240 s ends
  // the campaign.
  if (!(elapsed < window)) return Step::done;
  const std::string& reason = answer.message();
  for (const auto& prefix : standardSettling)
    if (beginsWith(reason, prefix)) return Step::retry;
  if (!beginsWith(reason, leasePrefix)) return Step::done;
  // Must come before the final list: "standalone_session_busy" contains "session_busy", which is
  // final, and would otherwise end the campaign.
  if (containsAny(reason, settling)) return Step::retry;
  if (isWorking(reason)) return engineStarting ? Step::retry : Step::done;
  if (containsAny(reason, final)) return Step::done;
  if (reason.find(recoveryRequired) != std::string::npos) return Step::releaseThenRetry;
  // An unknown reason behind the lease prefix is retried, at the cost of no more than the rest of
  // the window.
  return Step::retry;
}

// A timeout, another status or a missing or non-boolean field all give false, and a "still
// working" refusal then ends the campaign.
void engineStarting(HttpClient& http, const std::shared_ptr<RunLoop>& loop, const std::string& url,
                    std::function<void(bool)> callback) {
  HttpRequest request;
  request.url = url;
  request.timeout = 5;
  http.send(std::move(request), [loop, callback = std::move(callback)](HttpResponse response) {
    bool starting = false;
    if (response.isHTTP() && response.status == 200) {
      auto body = nlohmann::json::parse(response.body, nullptr, false);
      if (body.is_object()) {
        auto it = body.find("upstream_reachable");
        starting = it != body.end() && it->is_boolean() && !it->get<bool>();
      }
    }
    loop->post([callback, starting] { callback(starting); });
  });
}

// The pointer made here is temporary; the callback given to lease() keeps the Run alive. A
// Campaign that drops a callback without running it ends the Run without done().
void acquire(std::shared_ptr<Campaign> campaign) {
  std::make_shared<Run>(std::move(campaign))->begin();
}

}  // namespace tavrin::TavrinLeaseRetry
