#pragma once
// The readiness probe: the guest's two health URLs through the host's own bridges.
// A wait begins and ends on the main loop; a probe answers on a worker.
#include <functional>
#include <memory>
#include <string>

#include "platform/Context.h"
#include "platform/foundation/HttpClient.h"

namespace tavrin {

namespace Readiness {
inline constexpr double requestTimeout = 1.0;
inline constexpr double retryInterval = 0.2;

// One GET; passes only on an HTTP answer with status exactly 200. The callback runs
// once, on an HTTP worker thread.
void checkURL(HttpClient& http, const std::string& url, std::function<void(bool)> done);
}  // namespace Readiness

// The wait of one boot: probes every retryInterval until both URLs answer, then calls
// ready once, on the loop. A newer begin() or cancel() ends the wait before.
class ReadinessWait {
 public:
  // Probes with the context's loop and URL session of the moment.
  explicit ReadinessWait(std::shared_ptr<const Context> context) : context_(std::move(context)) {}
  // stillWaiting is asked before each probe and on each answer: false ends the wait.
  void begin(std::function<bool()> stillWaiting, std::function<void()> ready);
  void cancel() { current_.reset(); }

 private:
  struct Run;
  static void poll(std::weak_ptr<Run> run);

  std::shared_ptr<const Context> context_;
  std::shared_ptr<Run> current_;
};

namespace TavrinShared {
// True when this host owns its loopback ports (status file) and both health URLs
// answer 200. The callback runs once, on a worker thread (of work's when no request is made).
void probeReady(std::shared_ptr<HttpClient> http, WorkQueues& work, std::function<void(bool)> done);
}  // namespace TavrinShared

}  // namespace tavrin
