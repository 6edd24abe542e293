/*
 * Polls the guest's two health URLs until both answer, then calls the ready callback on the main
 * loop. begin() stores a Run and starts poll(), which asks probeReady() for one answer, brings it
 * back to the loop and either schedules the next poll or finishes. Pending callbacks hold the Run
 * weakly while ReadinessWait holds it strongly, so letting go of it is what ends a wait.
 */
#include "vm/Readiness.h"

#include "basics/TavrinLoopback.h"
#include "basics/TavrinShared.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/WorkQueue.h"

namespace tavrin {

struct ReadinessWait::Run {
  std::shared_ptr<const Context> context;
  std::function<bool()> stillWaiting;
  std::function<void()> ready;
};

void ReadinessWait::begin(std::function<bool()> stillWaiting, std::function<void()> ready) {
  // Replacing current_ drops the previous Run, so that wait's pending timers and answers find
  // nothing to lock.
  current_ = std::make_shared<Run>(Run{context_, std::move(stillWaiting), std::move(ready)});
  poll(current_);
}

void ReadinessWait::poll(std::weak_ptr<Run> weak) {
  auto run = weak.lock();
  if (!run || !run->stillWaiting()) return;
  TavrinShared::probeReady(run->context->http, *run->context->work,
                           [weak, loop = run->context->loop](bool ready) {
                             loop->post([weak, ready] {
                               // An answer that arrives after the wait ended belongs to nothing any more.
                               auto run = weak.lock();
                               if (!run || !run->stillWaiting()) return;
                               if (!ready) {
                                 // The interval runs from the answer, not from the start of the
                                 // probe, so probes of one wait do not overlap.
                                 run->context->loop->after(Readiness::retryInterval, [weak] { poll(weak); });
                                 return;
                               }
                               auto done = run->ready;
                               done();
                             });
                           });
}

void Readiness::checkURL(HttpClient& http, const std::string& url, std::function<void(bool)> done) {
  HttpRequest request;
  request.url = url;
  request.timeout = requestTimeout;
  http.send(std::move(request), [done = std::move(done)](HttpResponse response) {
    // Other success codes, such as 204, count as not ready.
    done(response.isHTTP() && response.status == 200);
  });
}

void TavrinShared::probeReady(std::shared_ptr<HttpClient> http, WorkQueues& work,
                              std::function<void(bool)> done) {
  if (TavrinShared::loopbackAccess().kind != TavrinLoopback::Access::Kind::ours) {
    // The callback never runs on the caller's stack, whichever way the probe ends.
    work.run([done = std::move(done)] { done(false); });
    return;
  }
  // The second URL is asked only once the first has passed. Capturing http keeps the client alive
  // between the two requests.
  Readiness::checkURL(*http, localHealthURL(), [http, done = std::move(done)](bool setupOK) mutable {
    if (!setupOK) {
      done(false);
      return;
    }
    Readiness::checkURL(*http, localUXHealthURL(), std::move(done));
  });
}

}  // namespace tavrin
