// The guest's answers as the update admission reads them: the work list, the update
// status and the health answer of a guest without leases; the lease endpoint's answer;
// and the lease campaign fed with those refusals and the engine's health.
// Records: work, status, health, lease answer body (absent records are absent answers).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "maintenance/Maintenance.h"
#include "maintenance/TavrinLeaseRetry.h"
#include "maintenance/TavrinStandardAdmission.h"

using namespace tavrin;
using Answer = std::optional<std::string>;

namespace {

// Answers every request at once with one response.
class FixedHttp : public HttpClient {
 public:
  explicit FixedHttp(HttpResponse r) : response_(std::move(r)) {}
  void send(HttpRequest, Completion completion) override { completion(response_); }

 private:
  HttpResponse response_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto loop = fuzz::loop();
  const auto r = fuzz::records(fuzz::text(data, size));
  auto at = [&](size_t i) { return i < r.size() ? Answer(r[i]) : std::nullopt; };

  auto answer = [&](size_t i) -> Result<std::string> {
    if (auto a = at(i)) return *a;
    return Status::error("no answer");
  };
  const Status reason = TavrinStandardAdmission::admit(answer(0), answer(1), answer(2));
  if (!reason && reason.message().empty()) std::abort();

  Status refusal;
  for (long status : {0L, 200L, 201L, 401L, 404L, 409L, 500L}) {
    for (bool release : {false, true}) {
      HttpResponse response{status, at(3).value_or(""), status ? Status::OK() : Status::error("timed out")};
      auto lease = TavrinUpdate::classifyLease(release, response);
      if (lease != TavrinUpdate::LeaseAnswer::granted)
        refusal = Status::error(TavrinUpdate::leaseRefusal(response));
    }
  }

  // A campaign that is refused as the answers say, then granted.
  auto http = std::make_shared<FixedHttp>(HttpResponse{200, at(2).value_or(""), Status::OK()});
  auto asked = std::make_shared<int>(0);
  auto finished = std::make_shared<int>(0);
  struct Effects : TavrinLeaseRetry::Campaign {
    explicit Effects(std::shared_ptr<VirtualRunLoop> l) : Campaign(l), loop(std::move(l)) {}
    std::shared_ptr<VirtualRunLoop> loop;
    std::shared_ptr<FixedHttp> http;
    Status reason, refusal;
    std::shared_ptr<int> asked, finished;
    void lease(std::function<void(Status)> answer) override {
      const int n = (*asked)++;
      answer(n == 0 ? reason : n == 1 ? refusal : Status::OK());
    }
    void release(std::function<void()> done) override { done(); }
    void after(double s, std::function<void()> fn) override { loop->after(s, std::move(fn)); }
    void engineStarting(std::function<void(bool)> callback) override {
      TavrinLeaseRetry::engineStarting(*http, loop, "http://127.0.0.1:48023/tavrin/health",
                                       std::move(callback));
    }
    void done(Status) override { ++*finished; }
  };
  auto c = std::make_shared<Effects>(loop);
  c->http = http;
  c->reason = reason;
  c->refusal = refusal;
  c->asked = asked;
  c->finished = finished;
  TavrinLeaseRetry::acquire(c);
  loop->advance(TavrinLeaseRetry::window + 4 * TavrinLeaseRetry::interval);
  if (*finished != 1) std::abort();
  return 0;
}
