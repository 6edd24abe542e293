/*
 * Performs HTTP exchanges with libcurl, either blocking on the calling thread or queued on a
 * worker. The queued path runs the blocking one and hands its response to the completion; a failed
 * task reaches the same completion as a transport error. Each exchange has its own curl handle and
 * body sink, so exchanges share only the one-time libcurl setup. An HTTP error status such as 404
 * is an answer, not a transport failure.
 */
#include "platform/foundation/HttpClient.h"

#include <curl/curl.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "platform/dispatch/WorkQueue.h"

namespace tavrin {

namespace {

constexpr size_t kMaxBody = 16 * 1024 * 1024;

// curl_global_init must run once per process, before any handle: the once is the process's.
void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* body;
  bool overflow = false;
};

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // Checked before the append, so the body never grows past the limit; a body of exactly 16 MiB
  // still passes.
  if (sink->body->size() + n > kMaxBody) {
    sink->overflow = true;
    return 0;  // aborts the transfer
  }
  sink->body->append(data, n);
  return n;
}

class CurlHttpClient : public HttpClient {
 public:
  explicit CurlHttpClient(std::shared_ptr<WorkQueues> work) : work_(std::move(work)) {}

  void send(HttpRequest request, Completion completion) override {
    // A transfer that throws still completes, with its error, and only once.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    work_->run(
        [request = std::move(request), completion, answered] {
          HttpResponse response = performHttp(request);
          // Set before the completion runs: if the completion itself throws, the failure handler
          // finds it set and does not call it again.
          answered->store(true);
          completion(std::move(response));
        },
        WorkKind::general,
        [completion, answered](const Status& failure) {
          if (answered->exchange(true)) return;
          HttpResponse response;
          response.transport = failure;
          completion(std::move(response));
        });
  }

 private:
  std::shared_ptr<WorkQueues> work_;
};

}  // namespace

HttpResponse performHttp(const HttpRequest& request) {
  initCurl();
  HttpResponse response;
  CURL* curl = curl_easy_init();
  if (!curl) {
    response.transport = Status::error("could not create an HTTP transfer");
    return response;
  }
  Sink sink{&response.body};
  curl_slist* headers = nullptr;
  for (auto& [name, value] : request.headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Every call goes to the guest over loopback: a proxy from the environment must not see it.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  double timeout = std::isfinite(request.timeout) && request.timeout > 0 ? request.timeout : 60.0;
  // Rounded up because libcurl takes 0 as no limit: 0.0004 s becomes 1 ms, not 0.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::ceil(timeout * 1000.0)));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // An empty POST also comes through here, so that it is sent as a real POST with length 0.
  if (!request.body.empty() || request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // Setting POSTFIELDS makes the transfer a POST; without this a GET with a body would go out as
    // POST.
    if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  headers = curl_slist_append(headers, "Cache-Control: no-cache");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    if (status <= 0) response.transport = Status::error("no HTTP answer");
  } else {
    response.transport =
        Status::error(sink.overflow ? std::string("answer too large") : std::string(curl_easy_strerror(rc)));
    response.status = 0;
    // Bytes that came before the failure are dropped, so a failed response carries no partial
    // body.
    response.body.clear();
  }
  // libcurl does not copy the header list, so it is freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return response;
}

std::shared_ptr<HttpClient> makeCurlHttpClient(std::shared_ptr<WorkQueues> work) {
  return std::make_shared<CurlHttpClient>(std::move(work));
}

}  // namespace tavrin
