/*
 * Sends one request that takes or releases the guest's maintenance lease and sorts the answer into
 * granted, missing or refused. The token goes into a journal before a take is sent, so a run that
 * ends before the answer leaves it behind, and the next call uses that token instead of its own.
 * The answer is read in the HTTP callback; journal changes and the caller's callbacks then follow
 * on the loop.
 */
#include "maintenance/Maintenance.h"

#include <nlohmann/json.hpp>

#include "basics/StateFiles.h"
#include "basics/TavrinShared.h"
#include "basics/UpdateFiles.h"
#include "platform/dispatch/RunLoop.h"
#include "protocol/GuestServices.h"

namespace tavrin::TavrinUpdate {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Null stands for three cases alike: no HTTP answer, a body that does not parse (the false
// argument gives a discarded value instead of an exception) and JSON that is not an object.
// Callers need to test is_object() and nothing else.
Json bodyObject(const HttpResponse& response) {
  if (!response.isHTTP()) return nullptr;
  Json body = Json::parse(response.body, nullptr, false);
  return body.is_object() ? body : Json(nullptr);
}

bool textIs(const Json& body, const char* key, const std::string& value) {
  if (!body.is_object()) return false;
  auto it = body.find(key);
  return it != body.end() && it->is_string() && it->get<std::string>() == value;
}

// A journal that is already gone is no error. One that cannot be removed keeps its token, which
// the next maintenance() call then uses.
void forgetLease() {
  std::error_code ignored;
  fs::remove(maintenanceJournal(), ignored);
}

Status recordLease(const std::string& token, UpdateFiles::ReportedFolders& reported) {
  return UpdateFiles::write(Json{{"token", token}}, maintenanceJournal(), reported);
}

}  // namespace

fs::path maintenanceJournal() {
  return TavrinShared::updatesDir() / "maintenance-lease.json";
}

// An unreadable journal counts as an empty object and so gives no token, as does a "token" that is
// not text.
std::optional<std::string> recordedMaintenanceToken() {
  Json journal = StateFiles::read(maintenanceJournal());
  auto it = journal.find("token");
  if (it == journal.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Keeps the scheme and authority of the health URL and replaces the path. With "://" at index 4
// the search for the path starts at 7, past both slashes; a URL without a path gives npos, and
// substr then keeps all of it.
std::string maintenanceURL() {
  std::string url = TavrinShared::localUXHealthURL();
  size_t authority = url.find("://");
  size_t path = url.find('/', authority == std::string::npos ? 0 : authority + 3);
  return url.substr(0, path) + std::string(GuestServices::maintenancePath);
}

// A 404 is missing whatever its body says. Success needs the exact status for the direction and
// "ok": true in the body: a take answered 200 is refused, because a take expects 201.
LeaseAnswer classifyLease(bool release, const HttpResponse& response) {
  if (!response.isHTTP()) return LeaseAnswer::refused;
  Json body = bodyObject(response);
  switch (response.status) {
    case 404:
      return LeaseAnswer::missing;
    case 401:
      if (!textIs(body, "error", "shell_token_required")) return LeaseAnswer::refused;
      return release ? LeaseAnswer::granted : LeaseAnswer::missing;
    default:
      if (response.status != (release ? 200 : 201)) return LeaseAnswer::refused;
      if (body.is_object()) {
        auto ok = body.find("ok");
        if (ok != body.end() && ok->is_boolean() && ok->get<bool>()) return LeaseAnswer::granted;
      }
      return LeaseAnswer::refused;
  }
}

// Prefers "message" to "error" and passes over a value that is not text. The prefix must stay at
// the front: TavrinLeaseRetry::step() ends the campaign on a text without it, unless the text
// begins with one of standardSettling.
std::string leaseRefusal(const HttpResponse& response) {
  Json body = bodyObject(response);
  for (const char* key : {"message", "error"}) {
    if (!body.is_object()) break;
    auto it = body.find(key);
    if (it != body.end() && it->is_string()) return leaseDeferredPrefix + it->get<std::string>();
  }
  return leaseDeferredPrefix + leaseUnverifiedText;
}

void maintenance(HttpClient& http, const std::shared_ptr<RunLoop>& loop,
                 std::shared_ptr<UpdateFiles::ReportedFolders> reported, const std::string& given,
                 bool release, std::function<void()> onMissing, LeaseCompletion completion) {
  // A lease still recorded is always the one taken or released.
  const std::string token = recordedMaintenanceToken().value_or(given);
  // Written before the request goes out, because once it is sent the guest may hold a lease under
  // this token. If the write fails, nothing is sent.
  if (!release) {
    if (!recordLease(token, *reported)) {
      completion(Status::error(leaseUnretainedText));
      return;
    }
  }
  HttpRequest request;
  request.method = release ? "DELETE" : "POST";
  request.url = maintenanceURL();
  request.headers = {{"Content-Type", "application/json"}};
  request.body = Json{{"token", token}}.dump();
  request.timeout = leaseTimeout;
  http.send(std::move(request), [token, release, loop, reported, onMissing = std::move(onMissing),
                                 completion = std::move(completion)](HttpResponse response) {
    LeaseAnswer answer = classifyLease(release, response);
    std::optional<std::string> refusal;
    if (answer == LeaseAnswer::missing || answer == LeaseAnswer::refused) refusal = leaseRefusal(response);
    loop->post([token, release, answer, refusal, reported, onMissing, completion] {
      // A missing answer to a release, or to a take without onMissing, goes on to the failure
      // below and leaves the journal alone.
      if (!release && answer == LeaseAnswer::missing && onMissing) {
        forgetLease();
        onMissing();
        return;
      }
      if (answer == LeaseAnswer::granted) {
        if (release) {
          forgetLease();
        } else {
          // The request was granted: a journal that cannot be written again changes nothing.
          (void)recordLease(token, *reported);
        }
        completion(Status::OK());
        return;
      }
      // The journal stays after a refusal, so the token is still there to ask again with or to
      // release.
      completion(Status::error(refusal.value_or(leaseDeferredPrefix + leaseUnverifiedText)));
    });
  });
}

void releaseMaintenance(HttpClient& http, const std::shared_ptr<RunLoop>& loop,
                        std::shared_ptr<UpdateFiles::ReportedFolders> reported, const std::string& token) {
  maintenance(http, loop, std::move(reported), token, true, nullptr, [](Status) {});
}

}  // namespace tavrin::TavrinUpdate
