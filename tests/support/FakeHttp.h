#pragma once
// An HTTP client for tests: answers from a table by URL, records every request; and the
// fixture that puts one in a test context's place. Main thread, but for the answers it sends.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/HttpClient.h"
#include "support/TestEnv.h"

namespace tavrin::test {

class FakeHttpClient : public HttpClient {
 public:
  void send(HttpRequest request, Completion completion) override;
  // A status, or 0 for a transport failure. URLs without an answer fail.
  void answer(const std::string& url, long status, std::string body = "");
  std::vector<HttpRequest> requests();
  // Answers on the caller's stack, so that virtual-time tests need no real waiting.
  bool synchronous = false;
  // While held, answers wait until release() delivers them (on worker threads).
  void hold(bool on);
  bool holding();
  size_t waiting();
  void release();
  size_t count(const std::string& url);
  // Completions that have returned (their results are then posted to the main loop).
  size_t delivered() const { return *delivered_; }

 private:
  std::mutex mutex_;
  std::map<std::string, HttpResponse> answers_;
  std::vector<HttpRequest> requests_;
  bool hold_ = false;
  std::shared_ptr<std::atomic<size_t>> delivered_ = std::make_shared<std::atomic<size_t>>(0);
  std::vector<std::pair<Completion, HttpResponse>> held_;
};

// A private home whose context's HTTP client is `http`, a FakeHttpClient: no request reaches a
// real port, where another suite may serve. Its answers come on the caller's stack unless the
// test asks for them on threads of their own, as the real client gives them.
class HttpFixture : public HomeFixture {
 protected:
  explicit HttpFixture(bool synchronous = true) : synchronous_(synchronous) {}
  void SetUp() override;
  // A new client in the old one's place: no answers, no requests, the fixture's way of answering.
  void freshHttp();

  std::shared_ptr<FakeHttpClient> http;

 private:
  const bool synchronous_;
};

}  // namespace tavrin::test
