#pragma once
// The readiness probe: the guest's two health URLs through the host's own bridges.
#include <functional>
#include <memory>
#include <string>

#include "platform/HttpClient.h"

namespace tavrin {

namespace Readiness {
inline constexpr double requestTimeout = 1.0;
inline constexpr double retryInterval = 0.2;

// One GET; passes only on an HTTP answer with status exactly 200. The callback runs
// once, on an HTTP worker thread.
void checkURL(HttpClient& http, const std::string& url, std::function<void(bool)> done);
}  // namespace Readiness

namespace TavrinShared {
// True when this host owns its loopback ports (status file) and both health URLs
// answer 200. The callback runs once, on a worker thread.
void probeReady(std::shared_ptr<HttpClient> http, std::function<void(bool)> done);
}  // namespace TavrinShared

}  // namespace tavrin
