/*
 * Answers requests from a table instead of the network. send records the request and picks its
 * response under the lock, then keeps it, completes it on the caller's stack or hands it to a
 * detached thread. Completions run with the lock released, so one may call back into the client.
 */
#include "support/FakeHttp.h"

#include <thread>

namespace tavrin::test {

void FakeHttpClient::send(HttpRequest request, Completion completion) {
  HttpResponse response;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    requests_.push_back(request);
    auto it = answers_.find(request.url);
    if (it != answers_.end()) {
      response = it->second;
    } else {
      response.transport = Status::error("could not connect");
    }
    // Holding is tested before synchronous, so a held request is completed on a thread even by a
    // synchronous client. Its response is already chosen: a later answer() does not alter it.
    if (hold_) {
      held_.emplace_back(std::move(completion), response);
      return;
    }
  }
  if (synchronous) {
    completion(response);
    return;
  }
  // Like the real client: never on the caller's stack.
  std::thread([completion, response, delivered = delivered_] {
    completion(response);
    // The thread shares the counter because it may outlive the client; the count rises only once
    // the completion has returned.
    ++*delivered;
  }).detach();
}

void FakeHttpClient::answer(const std::string& url, long status, std::string body) {
  std::lock_guard<std::mutex> guard(mutex_);
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  if (status == 0) r.transport = Status::error("could not connect");
  answers_[url] = r;
}

void FakeHttpClient::hold(bool on) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Turning holding off delivers nothing by itself: what is held waits for release().
  hold_ = on;
}

bool FakeHttpClient::holding() {
  std::lock_guard<std::mutex> guard(mutex_);
  return hold_;
}

size_t FakeHttpClient::waiting() {
  std::lock_guard<std::mutex> guard(mutex_);
  return held_.size();
}

void FakeHttpClient::release() {
  std::vector<std::pair<Completion, HttpResponse>> held;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    held.swap(held_);
  }
  for (auto& [completion, response] : held)
    std::thread([c = completion, r = response, delivered = delivered_] {
      c(r);
      ++*delivered;
    }).detach();
}

std::vector<HttpRequest> FakeHttpClient::requests() {
  std::lock_guard<std::mutex> guard(mutex_);
  return requests_;
}

size_t FakeHttpClient::count(const std::string& url) {
  std::lock_guard<std::mutex> guard(mutex_);
  size_t n = 0;
  for (auto& r : requests_)
    if (r.url == url) ++n;
  return n;
}

void HttpFixture::SetUp() {
  HomeFixture::SetUp();
  freshHttp();
}

void HttpFixture::freshHttp() {
  http = std::make_shared<FakeHttpClient>();
  http->synchronous = synchronous_;
  ctx->http = http;
}

}  // namespace tavrin::test
