/*
 * Answers requests to take or release a single maintenance lease. install routes both methods to
 * one handler, which holds a lock for the whole request and goes through the shell token check, a
 * scripted answer, the body check and the comparison with the held token, in that order. The lease
 * lives in the shared disk state, while the progress through scripted answers is kept only in this
 * process's memory.
 */
#include "Maintenance.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "DiskState.h"
#include "HttpServices.h"
#include "Scenario.h"
#include "protocol/GuestServices.h"

namespace tavrin::guest::Maintenance {

namespace {

using Json = nlohmann::json;
constexpr const char* leaseKey = "maintenanceLease";

std::mutex gMutex;  // one lease decision at a time, and the scripts' progress
struct Progress {
  std::string script;  // the entry as last read; a new one starts again at its first answer
  size_t answered = 0;
};
// Keyed by scenario entry, so takes and releases advance separately. Guarded by gMutex, which the
// caller of scripted must hold.
std::map<std::string, Progress> gProgress;

Http::Response refusal(unsigned status, const std::string& error, const std::string& message = "") {
  Json body = {{"ok", false}, {"error", error}};
  if (!message.empty()) body["message"] = message;
  return {status, body.dump()};
}

// The scripted answer for this request, when the scenario has one.
std::optional<Http::Response> scripted(const char* key) {
  auto scenario = Scenario::read();
  auto it = scenario.find(key);
  Progress& progress = gProgress[key];
  const std::string script = it == scenario.end() ? "" : it->dump();
  // Compared as dumped text, with an absent entry as "". Removing an entry and putting it back
  // therefore starts it again, provided a request came in between.
  if (script != progress.script) progress = {script, 0};
  // Counted before the entry is examined, so a null in a list uses up its turn: [null, X] gives
  // the built-in answer first, then X.
  const size_t index = progress.answered++;
  if (it == scenario.end()) return std::nullopt;
  Json entry = *it;
  if (entry.is_array()) {
    if (entry.empty()) return std::nullopt;
    // For a list of two, successive requests get index 0, 1, 1 and so on.
    entry = entry[std::min(index, entry.size() - 1)];
  }
  if (!entry.is_object()) return std::nullopt;
  Http::Response response;
  double status = entry.value("status", 200.0);
  // A status outside 100 to 599 is answered as 500.
  response.status = status >= 100 && status <= 599 ? static_cast<unsigned>(status) : 500;
  if (auto body = entry.find("body"); body != entry.end())
    response.body = body->is_string() ? body->get<std::string>() : body->dump();
  return response;
}

bool shellTokenMissing(const Http::Request& request) {
  auto scenario = Scenario::read();
  auto it = scenario.find("maintenanceShellToken");
  if (it == scenario.end() || !it->is_string()) return false;
  auto header = request.headers.find("authorization");
  return header == request.headers.end() || header->second != "Bearer " + it->get<std::string>();
}

Http::Response lease(const Http::Request& request, bool take) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (shellTokenMissing(request)) return refusal(401, "shell_token_required");
  if (auto answer = scripted(take ? "maintenanceTake" : "maintenanceRelease")) return *answer;

  // Parsing without exceptions: malformed text gives a discarded value, which is no object and so
  // ends in the 400 below.
  auto body = Json::parse(request.body, nullptr, false);
  auto token = body.is_object() ? body.find("token") : body.end();
  if (!body.is_object() || token == body.end() || !token->is_string() || token->get<std::string>().empty())
    return refusal(400, "invalid_maintenance_token", "The maintenance request names no lease token");
  const std::string asked = token->get<std::string>();
  const std::optional<std::string> held = heldToken();
  if (held && *held != asked)
    return refusal(409, "maintenance_token_mismatch", "TavrinOS holds another maintenance lease");
  Status kept;
  // Taking again with the held token, or releasing when none is held, writes nothing to the disk
  // state.
  if (take && !held) kept = DiskState::shared().update([&](Json& s) { s[leaseKey] = asked; });
  if (!take && held) kept = DiskState::shared().update([](Json& s) { s.erase(leaseKey); });
  if (!kept) return Http::failure(kept);
  return {take ? 201u : 200u, Json({{"ok", true}}).dump()};
}

}  // namespace

// Takes no lock itself: lease calls it while holding gMutex, which is not recursive. A stored
// value that is not text counts as no lease.
std::optional<std::string> heldToken() {
  auto state = DiskState::shared().get();
  auto it = state.find(leaseKey);
  if (it == state.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void install() {
  const std::string path(GuestServices::maintenancePath);
  const uint32_t port = GuestServices::userInterface.port;
  Http::route(port, "POST", path, [](const Http::Request& r) { return lease(r, true); });
  Http::route(port, "DELETE", path, [](const Http::Request& r) { return lease(r, false); });
}

}  // namespace tavrin::guest::Maintenance
