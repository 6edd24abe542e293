#pragma once
// The URL session: HTTP requests to the guest's services through the loopback bridges,
// done by libcurl on the global queues. The host's Context holds the one in use.
// send() from any thread; the completion runs on a worker.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Status.h"
#include "platform/dispatch/WorkQueue.h"

namespace tavrin {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double timeout = 60;  // seconds for the whole exchange
};

struct HttpResponse {
  long status = 0;  // 0 when no HTTP answer arrived
  std::string body;
  Status transport;  // failed on a transport failure, a timeout, an unusable answer
  bool isHTTP() const { return transport.ok() && status > 0; }
};

class HttpClient {
 public:
  using Completion = std::function<void(HttpResponse)>;
  virtual ~HttpClient() = default;
  // Returns at once; the completion runs once, on a worker thread, never on the caller's stack.
  virtual void send(HttpRequest request, Completion completion) = 0;
};

// The libcurl client: each exchange runs performHttp on the global queues.
// Transfers run on work's general pool.
std::shared_ptr<HttpClient> makeCurlHttpClient(std::shared_ptr<WorkQueues> work);

// One blocking exchange with libcurl: no proxy, no redirect followed, no cache, and
// an answer body cut off (as a failure) beyond 16 MiB.
HttpResponse performHttp(const HttpRequest& request);

}  // namespace tavrin
