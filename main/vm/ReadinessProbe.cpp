/*
 * Answers whether the guest is ready by chaining checks: ownership of the loopback ports, then the
 * setup health URL, then the UX health URL. The first check that fails reports false and the later
 * ones are skipped.
 */
#include "basics/TavrinLoopback.h"
#include "basics/TavrinShared.h"
#include "platform/HttpClient.h"
#include "platform/WorkQueue.h"
#include "vm/Readiness.h"

namespace tavrin {

void Readiness::checkURL(HttpClient& http, const std::string& url, std::function<void(bool)> done) {
  HttpRequest request;
  request.url = url;
  request.timeout = requestTimeout;
  http.send(std::move(request), [done = std::move(done)](HttpResponse response) {
    done(response.isHTTP() && response.status == 200);
  });
}

void TavrinShared::probeReady(std::shared_ptr<HttpClient> http, std::function<void(bool)> done) {
  if (TavrinShared::loopbackAccess().kind != TavrinLoopback::Access::Kind::ours) {
    // The callback never runs on the caller's stack, whichever way the probe ends.
    runInBackground([done = std::move(done)] { done(false); });
    return;
  }
  // The captured http keeps the client alive for the second request, which is sent only after the
  // first URL has answered 200.
  Readiness::checkURL(*http, localHealthURL(), [http, done = std::move(done)](bool setupOK) mutable {
    if (!setupOK) {
      done(false);
      return;
    }
    Readiness::checkURL(*http, localUXHealthURL(), std::move(done));
  });
}

}  // namespace tavrin
