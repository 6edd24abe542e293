// The readiness wait of a normal boot: probe both health URLs through the bridges until
// they answer, then record the time and become "running".
#include "vm/Readiness.h"

#include <cstdio>

#include "basics/Log.h"
#include "platform/RunLoop.h"
#include "vm/VMController.h"

namespace tavrin {

void VMController::waitUntilReady(std::optional<double> since) {
  pollReady(since);
}

void VMController::pollReady(std::optional<double> started) {
  if (state_ != State::starting) return;
  if (bootStartedAt_ != started) return;
  std::weak_ptr<VMController> weak = weak_from_this();
  TavrinShared::probeReady(ctx_->http, [weak, started, loop = ctx_->loop](bool ready) {
    loop->post([weak, started, ready] {
      auto self = weak.lock();
      if (!self) return;
      // An answer that arrives after a stop or a newer boot began belongs to nothing any more.
      if (self->state_ != State::starting || self->bootStartedAt_ != started) return;
      if (!ready) {
        self->loop().after(Readiness::retryInterval, [weak, started] {
          if (auto again = weak.lock()) again->pollReady(started);
        });
        return;
      }
      self->readyAt_ = self->loop().now();
      char line[64];
      std::snprintf(line, sizeof line, "TavrinOS ready in %.2fs", self->bootSeconds().value_or(-1));
      log(line);
      self->setState(State::running);
    });
  });
}

void VMController::dropBridgedConnections() {
  if (cutBridgedConnections) cutBridgedConnections();
}

}  // namespace tavrin
