#include "basics/TavrinLoopback.h"
#include "basics/TavrinShared.h"
#include "platform/HttpClient.h"
#include "platform/WorkQueue.h"
#include "vm/Readiness.h"

namespace tavrin {

void Readiness::checkURL(const std::string& url, std::function<void(bool)> done) {
  HttpRequest request;
  request.url = url;
  request.timeout = requestTimeout;
  HttpClient::shared()->send(std::move(request), [done = std::move(done)](HttpResponse response) {
    done(response.isHTTP() && response.status == 200);
  });
}

void TavrinShared::probeReady(std::function<void(bool)> done) {
  if (TavrinShared::loopbackAccess().kind != TavrinLoopback::Access::Kind::ours) {
    // The callback never runs on the caller's stack, whichever way the probe ends.
    runInBackground([done = std::move(done)] { done(false); });
    return;
  }
  Readiness::checkURL(localHealthURL(), [done = std::move(done)](bool setupOK) mutable {
    if (!setupOK) {
      done(false);
      return;
    }
    Readiness::checkURL(localUXHealthURL(), std::move(done));
  });
}

}  // namespace tavrin
