/*
 * Answers the update commands of the control port and plays out an install by changing JSON state
 * on the disk. Commands read the disk state and the scenario afresh, and their writes go through
 * change(), mostly with a log line in the same step. An install runs from startInstall, which
 * marks it on the disk, through runInstall on its own thread to finishInstall, which replaces the
 * mark with an outcome. What must not outlive the boot sits in BootState under its mutex. noteBoot
 * has to run before an install can start, since it takes a mark it finds for a dead install.
 */
#include "Updates.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "Console.h"
#include "ControlPort.h"
#include "DiskState.h"
#include "Scenario.h"
#include "Threads.h"
#include "protocol/GuestServices.h"

namespace tavrin::guest::Updates {

namespace {

using nlohmann::json;
namespace Cmd = GuestServices::Command;

// The update log keeps its newest lines only: it shares the disk's small state region.
constexpr size_t kLogLines = 100;

// What lives only as long as this boot.
struct BootState {
  std::mutex mutex;
  // The one install slot, held from startInstall until runInstall or abandonInstall gives it back.
  bool installThread = false;
  bool frozen = false;
  // Goes up with each freeze, so a watchdog can tell its own freeze from a later one.
  unsigned freezeGeneration = 0;
  bool silent = false;     // "installOutcome" "silent" took effect
  double silentUntil = 0;  // "silenceSeconds" after an install started
  bool installedThisBoot = false;
};
// Allocated once and never destroyed, so install and watchdog threads that still run at the
// process's end find it alive.
BootState& boot() {
  static BootState* s = new BootState;
  return *s;
}

double now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Prints UTC and drops the fraction: 0.9 gives 1970-01-01T00:00:00Z. gmtime_r fills the local tm,
// so command threads share no buffer.
std::string isoTime(double seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string answer(const json& j) {
  return j.dump() + "\n";
}

// A missing key and a value of another type both give the fallback: with "mode" set to 5, the mode
// is still "auto".
std::string text(const json& j, const char* key, const std::string& fallback = "") {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// For writers: puts an empty object in place of a missing or malformed "updates" and returns a
// reference into state, so edits land in the state being changed.
json& updatesOf(json& state) {
  json& u = state["updates"];
  if (!u.is_object()) u = json::object();
  return u;
}

// For readers, who cannot repair the state: returns a copy, empty when the key is missing or no
// object.
json updatesOf(const json& state) {
  auto it = state.find("updates");
  return it != state.end() && it->is_object() ? *it : json::object();
}

// Edits only the state it is given, so a caller inside change() saves the line together with the
// change it tells of. Adding a 101st line drops the oldest.
void logLine(json& state, const std::string& line) {
  json& log = updatesOf(state)["log"];
  if (!log.is_array()) log = json::array();
  log.push_back(isoTime(now()) + " " + line);
  while (log.size() > kLogLines) log.erase(log.begin());
}

// Changes the disk's state; a disk that cannot be written makes the command fail.
bool change(const std::function<void(json&)>& fn) {
  Status changed = DiskState::shared().update(fn);
  if (!changed) Console::line("tavrin-update: " + changed.message());
  return changed.ok();
}

// The scenario goes first: a text replaces the disk's offer, null hides it, and another type falls
// through to the disk. The result may equal the installed release, so callers compare the two.
std::optional<std::string> offered(const json& state, const json& scenario) {
  if (auto it = scenario.find("offer"); it != scenario.end()) {
    if (it->is_string()) return it->get<std::string>();
    if (it->is_null()) return std::nullopt;
  }
  if (auto it = state.find("offer"); it != state.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

std::string installed(const json& state) {
  return text(state, "version", "unknown");
}

// The key's presence alone is the mark, whatever it holds. startInstall sets it; finishInstall,
// abandonInstall and noteBoot erase it.
bool installing(const json& state) {
  return updatesOf(state).contains("installing");
}

std::vector<std::string> words(const std::string& arguments) {
  std::istringstream in(arguments);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

const std::string kFailed = R"({"ok":false,"error":"the update service could not write its state"})"
                            "\n";

// ---- status and check ----

json statusOf(const json& state, const json& scenario) {
  json u = updatesOf(state);
  auto offer = offered(state, scenario);
  std::string version = installed(state);
  // Without an offer "latest" repeats the installed release. The offer is compared for difference,
  // not order: installed 1.0 with offer 1.0 gives false, with offer 1.1 true.
  json s = {{"installed", version},
            {"latest", offer.value_or(version)},
            {"update_available", offer && *offer != version},
            {"installing", installing(state)},
            {"channel", text(u, "channel", "stable")}};
  // startInstall erases these four, so they tell of the latest install's outcome; an absent one is
  // left out rather than sent as null.
  for (const char* key : {"failed", "interrupted", "failure_reason", "receipt"})
    if (u.contains(key)) s[key] = u[key];
  // value() with a json default hands back any type, so the array test below is what keeps a
  // malformed knob from being walked; the list then stays empty.
  json waiting = scenario.value("waitingFor", json::array());
  s["waiting_for"] = json::array();
  if (waiting.is_array())
    for (auto& name : waiting)
      if (name.is_string()) s["waiting_for"].push_back({{"name", name}});
  return s;
}

std::optional<std::string> updateStatus(const std::string&) {
  {
    auto& b = boot();
    std::lock_guard<std::mutex> lock(b.mutex);
    // Both silences bind this command alone; update-check still answers during them.
    if (b.silent || now() < b.silentUntil) return std::nullopt;
  }
  return answer(statusOf(DiskState::shared().get(), Scenario::read()));
}

std::optional<std::string> updateCheck(const std::string&) {
  auto state = DiskState::shared().get();
  auto scenario = Scenario::read();
  json s = statusOf(state, scenario);
  s.erase("waiting_for");
  s["mode"] = text(scenario, "mode", "auto");
  // Due needs a differing offer and no install under way; a "checkSkipped" text then overrules
  // both.
  bool due = s["update_available"].get<bool>() && !s["installing"].get<bool>();
  if (auto skipped = text(scenario, "checkSkipped"); !skipped.empty()) {
    s["skipped"] = skipped;
    due = false;
  }
  s["due"] = due;
  return answer(s);
}

// ---- inbox: the guest app's requests and the user's postponements ----

std::optional<std::string> updateRequest(const std::string& arguments) {
  auto w = words(arguments);
  if (w.empty() || w.size() > 2 || (w.size() == 2 && w[1] != "when-idle"))
    return answer({{"ok", false}, {"error", "usage: update-request TARGET [when-idle]"}});
  json request = {{"target", w[0]}, {"when_idle", w.size() == 2}, {"requested_at", isoTime(now())}};
  if (!change([&](json& s) {
        // A single slot: a newer request overwrites the older one, and clearKey or the next
        // startInstall empties it.
        updatesOf(s)["inbox"] = request;
        logLine(s, "Update now requested for " + w[0] + (w.size() == 2 ? " when idle" : ""));
      }))
    return kFailed;
  return answer({{"ok", true}});
}

std::optional<std::string> updatePostpone(const std::string&) {
  if (!change([](json& s) {
        // Stays until clearKey removes it; unlike a request or a heads-up, it survives
        // startInstall.
        updatesOf(s)["postponed"] = {{"at", isoTime(now())}};
        logLine(s, "postponed by the user");
      }))
    return kFailed;
  return answer({{"ok", true}});
}

std::optional<std::string> updateInbox(const std::string&) {
  json u = updatesOf(DiskState::shared().get());
  // Keys with nothing behind them are left out, so an empty object means that nothing waits.
  json a = json::object();
  if (u.contains("inbox")) a["request"] = u["inbox"];
  if (u.contains("postponed")) a["postponed"] = u["postponed"];
  return answer(a);
}

std::optional<std::string> clearKey(const char* key, const char* what) {
  bool had = false;
  if (!change([&](json& s) {
        // Clearing an absent key still succeeds, with "cleared" false and no log line, so a
        // repeated clear does no harm to the log.
        had = updatesOf(s).erase(key) > 0;
        if (had) logLine(s, std::string(what) + " cleared");
      }))
    return kFailed;
  return answer({{"ok", true}, {"cleared", had}});
}

std::optional<std::string> headsUp(const std::string& arguments) {
  auto w = words(arguments);
  // AT must be digits alone, in seconds since the epoch; a sign or a fraction gets the usage
  // answer.
  if (w.size() != 2 || w[0].find_first_not_of("0123456789") != std::string::npos)
    return answer({{"ok", false}, {"error", "usage: update-headsup AT TARGET"}});
  bool postpone = text(Scenario::read(), "headsUpAnswer") == "postpone";
  if (!change([&](json& s) {
        json& u = updatesOf(s);
        u["headsUp"] = {{"at", std::stoll(w[0])}, {"target", w[1]}};
        logLine(s, "heads-up: Automatic installs " + w[1] + " at " + isoTime(std::stod(w[0])));
        // The simulated user answers at once, within the same change() as the heads-up itself.
        if (postpone) {
          u["postponed"] = {{"at", isoTime(now())}};
          logLine(s, "Not tonight");
        }
      }))
    return kFailed;
  return answer({{"ok", true}});
}

std::optional<std::string> testersChannel(const std::string&) {
  std::string channel = text(Scenario::read(), "testersChannel", "latest");
  if (!change([&](json& s) {
        // statusOf reports this channel from now on instead of "stable".
        updatesOf(s)["channel"] = channel;
        logLine(s, "joined the testers' channel " + channel);
      }))
    return kFailed;
  return answer({{"channel", channel}});
}

std::optional<std::string> updatePhase(const std::string& arguments) {
  auto w = words(arguments);
  // Splitting on spaces cannot carry an empty field, so the caller sends "-" for no RESULT or
  // CODE. It is stored as sent but left out of the log: "7 download 2.0 - -" logs "host: download
  // 2.0", and "7 install 2.0 failed 12" logs "host: install 2.0 failed (12)".
  if (w.size() != 5)
    return answer({{"ok", false}, {"error", "usage: update-phase ID PHASE TARGET RESULT CODE"}});
  if (!change([&](json& s) {
        updatesOf(s)["hostPhase"] = {
            {"id", w[0]}, {"phase", w[1]}, {"target", w[2]}, {"result", w[3]}, {"code", w[4]}};
        logLine(s, "host: " + w[1] + " " + w[2] + (w[3] == "-" ? "" : " " + w[3]) +
                       (w[4] == "-" ? "" : " (" + w[4] + ")"));
      }))
    return kFailed;
  return answer({{"ok", true}});
}

// Plain text rather than JSON. An empty log gives an empty answer, which differs from the nullopt
// of a silent command.
std::optional<std::string> updateLog(const std::string&) {
  json log = updatesOf(DiskState::shared().get()).value("log", json::array());
  std::string out;
  for (auto& line : log)
    if (line.is_string()) out += line.get<std::string>() + "\n";
  return out;
}

// ---- freeze and thaw ----

std::optional<std::string> freeze(const std::string& arguments) {
  int watchdog = 30;
  try {
    // 0 becomes 1 and 9999 becomes 3600. stoi throws on text that starts with no number and on one
    // too large for an int; both get the usage answer.
    watchdog = std::clamp(std::stoi(arguments), 1, 3600);
  } catch (const std::exception&) {
    return answer({{"frozen", false}, {"error", "usage: freeze SECONDS"}});
  }
  auto scenario = Scenario::read();
  std::string how = text(scenario, "freeze");
  if (how == "refuse") return text(scenario, "freezeRefusal", "busy") + "\n";
  if (how == "silent") {
    // Outlasts the requested watchdog by a second; nothing is marked frozen on this path.
    std::this_thread::sleep_for(std::chrono::seconds(watchdog + 1));
    return std::nullopt;
  }
  unsigned generation;
  {
    auto& b = boot();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.frozen = true;
    generation = ++b.freezeGeneration;
  }
  // The watchdog thaws the file systems when the host forgets to.
  Status watching = threads().start([watchdog, generation] {
    std::this_thread::sleep_for(std::chrono::seconds(watchdog));
    auto& b = boot();
    std::lock_guard<std::mutex> lock(b.mutex);
    // Ties the watchdog to its own freeze. Say freeze 1 lasts 30 seconds, is thawed, and freeze 2
    // comes at second 20: at second 30 the first watchdog reads generation 2, not 1, and leaves
    // the new freeze alone.
    if (b.frozen && b.freezeGeneration == generation) {
      b.frozen = false;
      Console::line("tavrin-update: freeze watchdog thawed the file systems");
    }
  });
  if (!watching) {
    // Frozen without a watchdog, a forgetful host would leave them frozen for good.
    auto& b = boot();
    std::lock_guard<std::mutex> lock(b.mutex);
    // A later freeze may have come in between; it has a generation and a watchdog of its own, so
    // its flag stays.
    if (b.freezeGeneration == generation) b.frozen = false;
    return answer({{"frozen", false}, {"error", watching.message()}});
  }
  return answer({{"frozen", true}, {"watchdog", watchdog}});
}

std::optional<std::string> thaw(const std::string&) {
  if (text(Scenario::read(), "thaw") == "silent") return std::nullopt;
  auto& b = boot();
  std::lock_guard<std::mutex> lock(b.mutex);
  // False when the watchdog thawed first or nothing was frozen, which tells the caller that its
  // freeze did not last.
  bool was = b.frozen;
  b.frozen = false;
  return answer({{"thawed", was}});
}

// ---- the install ----

// The installer's verdict once its time is up; writes the outcome into the state.
void finishInstall(json& s, const json& scenario) {
  json& u = updatesOf(s);
  // Target and old release are read first, because the mark is erased and "version" overwritten
  // further down.
  std::string target = text(u["installing"], "target");
  std::string from = installed(s);
  u.erase("installing");
  json outcome = scenario.value("installOutcome", json("ok"));
  // The outcome is a word or an object. An object leaves kind empty, so one without
  // "failureReason" goes on as a completed install.
  std::string kind = outcome.is_string() ? outcome.get<std::string>() : "";
  if (kind == "failed" || (outcome.is_object() && outcome.contains("failureReason"))) {
    std::string reason =
        outcome.is_object() ? text(outcome, "failureReason", "the installer failed") : "the installer failed";
    u["failed"] = true;
    u["failure_reason"] = reason;
    logLine(s, "install of " + target + " failed: " + reason);
    return;
  }
  if (kind == "interrupted") {
    u["interrupted"] = true;
    logLine(s, "the installer stopped before it finished");
    return;
  }
  // Later lines overrule earlier ones. Going from 1.0 to 1.1, "ok" writes 1.1, "wrong-release"
  // writes 1.0 and {"release": "1.2"} writes 1.2; a "release" that is not text falls back to the
  // target. Failed and interrupted installs returned above, so they leave "version" as it was.
  std::string release = target;
  if (kind == "wrong-release") release = from;
  if (outcome.is_object() && outcome.contains("release")) release = text(outcome, "release", target);
  s["version"] = release;
  u["receipt"] = kind == "partial" ? "partial" : "pinned";
  logLine(s, "installed " + release + " (receipt " + u["receipt"].get<std::string>() + ")");
}

void runInstall(double startedAt) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Asked again every 100 ms, so a test can end a long install early: 60 rewritten to 2 after
    // three seconds stops the wait at the next round.
    double seconds = Scenario::number("installSeconds", 5);
    if (now() - startedAt >= seconds) break;
  }
  // Read after the wait, so the outcome knobs count as they stand when the install ends, not when
  // it began.
  auto scenario = Scenario::read();
  bool ok = change([&](json& s) { finishInstall(s, scenario); });
  auto& b = boot();
  std::lock_guard<std::mutex> lock(b.mutex);
  b.installThread = false;
  b.installedThisBoot = ok;
  // The install itself was recorded as completed; only update-status falls silent.
  if (text(scenario, "installOutcome") == "silent") b.silent = true;
  auto state = DiskState::shared().get();
  Console::line("tavrin-update: install ended; TavrinOS " + installed(state));
}

// An install whose installer never ran: recorded as one that stopped before it finished.
void abandonInstall() {
  // startInstall has already written the mark and taken the slot. Either one left behind would
  // turn away later installs, so both are undone here.
  change([](json& s) {
    json& u = updatesOf(s);
    u.erase("installing");
    u["interrupted"] = true;
    logLine(s, "the installer stopped before it finished");
  });
  auto& b = boot();
  std::lock_guard<std::mutex> lock(b.mutex);
  b.installThread = false;
}

// Refusals come first, in order: the scenario's, an install under way, nothing new. Then the slot
// is taken, the mark written and the thread started, in that order; a step that fails must give
// back what the earlier ones took.
std::optional<std::string> startInstall(const char* kind) {
  auto scenario = Scenario::read();
  auto state = DiskState::shared().get();
  auto offer = offered(state, scenario);
  if (auto refusal = text(scenario, "installRefusal"); !refusal.empty())
    return answer({{"started", false}, {"error", refusal}});
  if (installing(state)) return answer({{"started", false}, {"note", "an update is already running"}});
  if (!offer || *offer == installed(state)) return answer({{"started", false}, {"update_available", false}});
  double started = now();
  {
    auto& b = boot();
    std::lock_guard<std::mutex> lock(b.mutex);
    // Two commands on different threads may both have read a disk without the mark. The flag,
    // tested and set under one lock, lets one through.
    if (b.installThread) return answer({{"started", false}, {"note", "an update is already running"}});
    b.installThread = true;
    // Without the knob this is the start time itself, already past when a status request compares
    // it, so no silence follows.
    b.silentUntil = started + Scenario::number("silenceSeconds", 0);
  }
  bool ok = change([&](json& s) {
    json& u = updatesOf(s);
    // Cleared in the same change that sets the mark, so the last outcome is not shown beside the
    // new install.
    for (const char* key : {"failed", "interrupted", "failure_reason", "receipt", "inbox", "headsUp"})
      u.erase(key);
    // finishInstall takes its target from here, as the scenario's offer may change while the
    // install runs.
    u["installing"] = {{"target", *offer}, {"kind", kind}, {"startedAt", started}};
    logLine(s, std::string("installing ") + *offer + " (" + kind + ") over " + installed(s));
  });
  if (!ok) {
    auto& b = boot();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.installThread = false;
    return answer({{"started", false}, {"error", "the update service could not write its state"}});
  }
  Console::line("tavrin-update: installing " + *offer);
  // The mark must be on the disk before the thread starts, since the thread ends by reading and
  // erasing it.
  if (Status running = threads().start([started] { runInstall(started); }); !running) {
    abandonInstall();
    return answer({{"started", false}, {"error", running.message()}});
  }
  json a = {{"started", true}, {"target", *offer}};
  if (auto q = scenario.find("quick"); q != scenario.end() && q->is_boolean()) a["quick"] = *q;
  return answer(a);
}

}  // namespace

void noteBoot() {
  // No install thread outlives its boot, so a mark found now can never finish; left alone, it
  // would make startInstall answer that an update is already running. Without a mark the disk is
  // not written.
  if (!installing(DiskState::shared().get())) return;
  change([](json& s) {
    json& u = updatesOf(s);
    u.erase("installing");
    u["interrupted"] = true;
    logLine(s, "the installer stopped before it finished (the machine stopped during the install)");
  });
}

std::optional<int> healthOverride() {
  {
    auto& b = boot();
    std::lock_guard<std::mutex> lock(b.mutex);
    // Until an install of this boot has been saved the knob is not even read, so a test may set it
    // beforehand.
    if (!b.installedThisBoot) return std::nullopt;
  }
  double v = Scenario::number("healthAfterInstall", 0);
  // Takes only the range of HTTP status codes, so the default 0 means no override. A fraction is
  // cut off: 503.7 gives 503.
  if (v >= 100 && v <= 599) return static_cast<int>(v);
  return std::nullopt;
}

Summary summary() {
  // Built on the same statusOf as the commands, so both show the same release and offer; the
  // silence knobs do not apply here.
  json s = statusOf(DiskState::shared().get(), Scenario::read());
  Summary out{s["installed"].get<std::string>(), std::nullopt, s["installing"].get<bool>()};
  if (s["update_available"].get<bool>()) out.offered = s["latest"].get<std::string>();
  return out;
}

void install() {
  auto reg = [](std::string_view word, ControlPort::Command fn) {
    ControlPort::registerCommand(std::string(word), std::move(fn));
  };
  reg(Cmd::updateStatus, updateStatus);
  reg(Cmd::updateCheck, updateCheck);
  reg(Cmd::updateInbox, updateInbox);
  // Both install words ignore their arguments and take the same path; the kind only ends up in the
  // mark and the log.
  reg(Cmd::updateNow, [](const std::string&) { return startInstall("manual"); });
  reg(Cmd::updateAuto, [](const std::string&) { return startInstall("auto"); });
  // The second text opens the log line, here "Update now request cleared".
  reg(Cmd::updateRequestClear, [](const std::string&) { return clearKey("inbox", "Update now request"); });
  reg(Cmd::updatePostponeClear, [](const std::string&) { return clearKey("postponed", "postponement"); });
  reg(Cmd::updateHeadsup, headsUp);
  reg(Cmd::updateHeadsupClear, [](const std::string&) { return clearKey("headsUp", "heads-up"); });
  reg(Cmd::testersChannel, testersChannel);
  reg(Cmd::updatePhase, updatePhase);
  reg(Cmd::updateLog, updateLog);
  reg(Cmd::freeze, freeze);
  reg(Cmd::thaw, thaw);
  reg(Cmd::updateRequest, updateRequest);
  reg(Cmd::updatePostpone, updatePostpone);
}

}  // namespace tavrin::guest::Updates
