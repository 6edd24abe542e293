// The readiness wait of a normal boot: probe both health URLs through the bridges until
// they answer, then record the time and become "running".
#include "vm/Readiness.h"

#include <cstdio>

#include "basics/Log.h"
#include "platform/RunLoop.h"
#include "vm/VMController.h"

namespace tavrin {

struct ReadinessWait::Run {
  std::shared_ptr<const Context> context;
  std::function<bool()> stillWaiting;
  std::function<void()> ready;
};

void ReadinessWait::begin(std::function<bool()> stillWaiting, std::function<void()> ready) {
  current_ = std::make_shared<Run>(Run{context_, std::move(stillWaiting), std::move(ready)});
  poll(current_);
}

void ReadinessWait::poll(std::weak_ptr<Run> weak) {
  auto run = weak.lock();
  if (!run || !run->stillWaiting()) return;
  TavrinShared::probeReady(run->context->http, [weak, loop = run->context->loop](bool ready) {
    loop->post([weak, ready] {
      // An answer that arrives after the wait ended belongs to nothing any more.
      auto run = weak.lock();
      if (!run || !run->stillWaiting()) return;
      if (!ready) {
        run->context->loop->after(Readiness::retryInterval, [weak] { poll(weak); });
        return;
      }
      auto done = run->ready;
      done();
    });
  });
}

void VMController::waitUntilReady(std::optional<double> since) {
  readiness_.begin([this, since] { return state_ == State::starting && bootStartedAt_ == since; },
                   [this] {
                     readyAt_ = loop().now();
                     char line[64];
                     std::snprintf(line, sizeof line, "TavrinOS ready in %.2fs", bootSeconds().value_or(-1));
                     log(line);
                     setState(State::running);
                   });
}

void VMController::dropBridgedConnections() {
  if (cutBridgedConnections) cutBridgedConnections();
}

}  // namespace tavrin
