/*
 * Decides when a run starts. start() takes up an old run and sets a timer for tick(), which looks
 * at first setup, then at the guest's inbox, then at Automatic. There autoTick() asks for a
 * release, startHeadsUp() announces it five minutes ahead, and headsUpTick() cancels it or calls
 * run(). Guest answers arrive later, so callbacks test blocked() and headsUp again before they
 * act. The heads-up and the check times live in memory; channel and postponements live in the
 * journal.
 */
#include <cmath>
#include <cstdio>
#include <ctime>

#include "base/DateText.h"
#include "basics/Log.h"
#include "basics/StateFiles.h"
#include "basics/TavrinShared.h"
#include "osupdates/JsonFields.h"
#include "osupdates/OSUpdates.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrin {

using json = nlohmann::json;

namespace {
using JsonFields::isTrue;
using JsonFields::text;
// The broken-down local time of a date, in the loop's time zone.
std::tm localTime(const RunLoop& loop, double date) {
  // The offset is added first and the sum read as UTC, so the process's own time zone plays no
  // part: 23:30 UTC at +3600 gives hour 0 of the next day.
  double local = std::floor(date) + static_cast<double>(loop.localUTCOffset(date));
  std::time_t t = static_cast<std::time_t>(local);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}
// The platform's default description of a date: UTC, "2026-12-16 02:05:00 +0000".
std::string dateDescription(double date) {
  return utcText(date, "%Y-%m-%d %H:%M:%S +0000");
}
// The platform's ISO 8601 reader: "2026-03-01T21:07:45Z" or with an offset such as "+01:00".
std::optional<double> parseISO8601(const std::string& textValue) {
  std::tm tm{};
  const char* rest = strptime(textValue.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return std::nullopt;
  long offset = 0;
  std::string zone(rest);
  if (zone == "Z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int h = 0, m = 0;
    if (std::sscanf(zone.c_str() + 1, "%2d:%2d", &h, &m) != 2) return std::nullopt;
    offset = (h * 3600 + m * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // timegm() reads the fields as UTC, so the offset is taken off: 21:07:45+01:00 becomes 20:07:45
  // UTC. Fractions of a second are refused above, as they leave a rest that is no zone.
  return static_cast<double>(timegm(&tm) - offset);
}
}  // namespace

void OSUpdates::send(const std::string& command, double timeout,
                     std::function<void(std::shared_ptr<OSUpdates>, Result<std::string>)> completion) {
  std::weak_ptr<OSUpdates> weak = weak_from_this();
  vm->control(command, timeout, [weak, completion](Result<std::string> answer) {
    auto self = weak.lock();
    if (self && completion) completion(self, std::move(answer));
  });
}

void OSUpdates::after(double seconds, std::function<void(std::shared_ptr<OSUpdates>)> fn) {
  std::weak_ptr<OSUpdates> weak = weak_from_this();
  // No handle is kept, so a pending call cannot be withdrawn; fn has to check whether its work is
  // still wanted.
  loop->after(seconds, [weak, fn] {
    if (auto self = weak.lock()) fn(self);
  });
}

bool OSUpdates::qaAnyTime() {
  return UserDefaults::booleanOf(StateFiles::defaults(TavrinShared::hostBundleID), "qaAutoUpdateAnyTime");
}

bool OSUpdates::testersChannel() {
  return UserDefaults::booleanOf(StateFiles::defaults(TavrinShared::appBundleID), "testersChannel");
}

bool OSUpdates::tester() const {
  // This is the channel the guest last reported, whereas testersChannel() reads the app's own
  // setting.
  return text(journal(), "channel") == std::optional<std::string>("latest");
}

bool OSUpdates::onACPower() const {
  return system_->onACPower();
}

std::optional<std::string> OSUpdates::notNow() const {
  if (!onACPower()) return "on battery";
  auto idle = system_->secondsSinceLastInput();
  // An unknown idle time does not hold the update back. The test mode lifts this condition only;
  // battery and recording still count.
  if (idle && *idle < idleNeeded && !qaAnyTime()) return "in use";
  if (appRecording(loop->now())) return "recording";
  return std::nullopt;
}

bool OSUpdates::atNight(double date) const {
  if (qaAnyTime()) return true;
  int hour = localTime(*loop, date).tm_hour;
  return hour >= nightStart && hour < nightEnd;
}

std::string OSUpdates::nightKey(double date) const {
  // Going back 12 hours puts an evening and the morning after it under one key: 23:00 on the 10th
  // and 02:00 on the 11th both give the 10th.
  std::tm tm = localTime(*loop, date - 43'200);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

bool OSUpdates::mayCheck(double now, bool isTester) const {
  if (isTester) {
    auto until = postponedUntil();
    return !until || now >= *until;
  }
  // The 360 seconds cover the five-minute heads-up and a minute more, so the install still begins
  // at night: 04:53 passes, 04:54 reaches 05:00 and does not.
  if (!atNight(now) || !atNight(now + 360)) return false;
  auto night = postponedNight();
  return !night || *night != nightKey(now);
}

bool OSUpdates::expired(const json& request, double now) {
  if (isTrue(request, "when_idle")) return false;
  auto at = text(request, "requested_at");
  // A request without a readable time does not expire.
  if (!at) return false;
  auto when = parseISO8601(*at);
  if (!when) return false;
  return now - *when > requestTTL;
}

void OSUpdates::skipLog(const std::string& line) {
  if (lastSkipLog == line) return;
  lastSkipLog = line;
  log("TavrinOS update: " + escapeControls(line));
}

void OSUpdates::noteChannel(const json& answer) {
  auto channel = text(answer, "channel");
  // Saved only on a change, since each save is a durable write and notifies the host.
  if (channel && text(journal(), "channel") != channel) save({{"channel", *channel}});
}

void OSUpdates::start() {
  if (qaAnyTime())
    log("TavrinOS update: TEST MODE qaAutoUpdateAnyTime is on (Automatic at any hour, no idle wait)");
  // Before the first tick, so that dropOldCopy() finds busy set for a run that goes on.
  resume();
  std::weak_ptr<OSUpdates> weak = weak_from_this();
  timer = loop->every(60, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
  after(20, [](auto self) { self->tick(); });
}

void OSUpdates::tick() {
  dropOldCopy();
  if (blocked()) return;
  joinTestersOnce();
  if (firstSetupUpdateOnce()) return;
  send("update-inbox", 60, [](std::shared_ptr<OSUpdates> self, Result<std::string> answer) {
    // The answer can take up to a minute, in which a run may have begun.
    if (self->blocked()) return;
    json inbox = object(answer).value_or(json::object());
    double now = self->loop->now();
    if (inbox.contains("request") && inbox["request"].is_object()) {
      const json& request = inbox["request"];
      // An expired request is cleared at the guest, and the same tick goes on to postponements and
      // Automatic. One that can start ends the tick.
      if (expired(request, now)) {
        log("TavrinOS update: an Update now request expired before it could start; dropped");
        self->send("update-request-clear");
      } else if (auto target = text(request, "target")) {
        if (isTrue(request, "when_idle")) {
          self->send("update-status", 120, [target = *target](std::shared_ptr<OSUpdates> self, auto status) {
            self->waitingRequest(target, status);
          });
        } else {
          log("TavrinOS update: Update now requested for " + escapeControls(*target));
          self->startFromRequest(*target);
        }
        return;
      }
    }
    if (inbox.contains("postponed") && inbox["postponed"].is_object()) {
      // Cleared at the guest, or the next tick would postpone again from a later time.
      self->send("update-postpone-clear");
      if (self->tester()) {
        self->setPostponedUntil(now + testerPostpone);
        if (self->headsUp) log("TavrinOS update: Not now (For testers: next try in 3 hours)");
      } else {
        self->save({{"postponedNight", self->nightKey(now)}});
        if (self->headsUp) log("TavrinOS update: Not tonight");
      }
      self->clearHeadsUp();
    }
    if (!self->headsUp)
      self->autoTick();
    else
      self->headsUpTick();
  });
}

void OSUpdates::startFromRequest(const std::string& target) {
  // Dropping the heads-up also disarms an Automatic check still under way, whose callback returns
  // when headsUp is empty.
  clearHeadsUp();
  run("manual", target);
}

void OSUpdates::waitingRequest(const std::string& target, const Result<std::string>& answer) {
  if (blocked()) return;
  auto status = object(answer);
  if (!status || status->contains("error")) return;
  json waiting = status->contains("waiting_for") && (*status)["waiting_for"].is_array()
                     ? (*status)["waiting_for"]
                     : json::array();
  if (!waiting.empty()) {
    std::string names;
    for (const auto& entry : waiting) {
      if (!entry.is_object()) continue;
      auto name = text(entry, "name");
      if (!name) continue;
      if (!names.empty()) names += ", ";
      names += *name;
    }
    // Logs only when the names change. The request stays in the inbox, so the next tick asks
    // again; an entry without a name still holds the update back.
    if (lastWaitingLog == names) return;
    log("TavrinOS update: waiting for " + escapeControls(names));
    lastWaitingLog = names;
    return;
  }
  lastWaitingLog.reset();
  log("TavrinOS update: Tavrin finished; updating to " + escapeControls(target) + " as asked");
  startFromRequest(target);
}

void OSUpdates::autoTick() {
  double now = loop->now();
  // By day a check still goes out each half hour: noteChannel() learns of a new channel from it,
  // though mayCheck() then stops anyone but a tester.
  double interval = qaAnyTime() ? 60 : tester() ? testerEvery : atNight(now) ? autoEveryAtNight() : 1'800;
  if (now - lastAutoCheck < interval) return;
  // Set before the answer, so a failed check also waits a full interval.
  lastAutoCheck = now;
  if (tester()) {
    auto until = postponedUntil();
    if (until && now < *until) return;
  }
  send("update-check", 120, [](std::shared_ptr<OSUpdates> self, Result<std::string> answer) {
    auto check = object(answer);
    if (self->blocked() || self->headsUp || !check) return;
    self->noteChannel(*check);
    bool isTester = self->tester();
    double now = self->loop->now();
    if (!self->mayCheck(now, isTester)) return;
    if (!isTester) {
      if (auto why = self->notNow()) return self->skipLog("not now (" + *why + ")");
    }
    auto latest = text(*check, "latest");
    if (text(*check, "mode") == std::optional<std::string>("auto") && isTrue(*check, "due") && latest &&
        isVersion(*latest)) {
      // Automatic does not repeat a release that failed: after 1.4.0 was put back, it waits until
      // latest names another one.
      if (text(journal(), "failedTarget") == latest) return;
      if (!isTester) {
        if (auto why = self->notNow()) return self->skipLog("not now (" + *why + ")");
      } else if (appRecording(self->loop->now())) {
        return self->skipLog("not now (recording)");
      }
      self->lastSkipLog.reset();
      self->startHeadsUp(*latest, isTester);
    } else if (auto skipped = text(*check, "skipped")) {
      self->skipLog("Automatic skipped (" + *skipped + ")");
    }
  });
}

void OSUpdates::startHeadsUp(const std::string& target, bool isTester) {
  double now = loop->now();
  double at = now + headsUpLead;
  headsUp = HeadsUp{target, at, now, isTester};
  log("TavrinOS update: heads-up, Automatic installs " + escapeControls(target) + " at " +
      dateDescription(at) + (isTester ? " (For testers)" : ""));
  send("update-headsup " + std::to_string(static_cast<long long>(std::floor(at))) + " " + target);
  // The 60-second timer is too coarse here. Extra ticks every 15 seconds, up to 330, notice a
  // returning user soon and pass the start time at 300; after a cancel they find headsUp empty.
  for (int i = 1; i <= 22; ++i) {
    after(15.0 * i, [](std::shared_ptr<OSUpdates> self) {
      if (self->headsUp && !self->busy) self->tick();
    });
  }
}

void OSUpdates::headsUpTick() {
  double now = loop->now();
  auto idle = system_->secondsSinceLastInput();
  bool recording = appRecording(loop->now());
  bool cancel;
  if (!headsUp->tester) {
    // Idle for less time than the heads-up has lasted means input since it began: 90 seconds in,
    // an idle time of 60 cancels and one of 200 does not.
    bool touched = !qaAnyTime() && idle && *idle < now - headsUp->since;
    cancel = touched || recording || !onACPower();
  } else {
    cancel = recording;
  }
  if (cancel) {
    log(std::string("TavrinOS update: heads-up cancelled (") +
        (recording ? "recording" : "the Mac is in use") + ")");
    clearHeadsUp();
    // Makes the next try wait a full interval.
    lastAutoCheck = now;
    return;
  }
  if (now < headsUp->at) return;
  std::string remembered = headsUp->target;
  // Asked again because the release, the mode or the due state may have changed in the five
  // minutes.
  send("update-check", 120, [remembered](std::shared_ptr<OSUpdates> self, Result<std::string> answer) {
    json check = object(answer).value_or(json::object());
    if (!self->headsUp || self->headsUp->target != remembered) return;
    if (!self->blocked() && text(check, "mode") == std::optional<std::string>("auto") &&
        isTrue(check, "due") && text(check, "latest") == std::optional<std::string>(remembered)) {
      // Emptied before run(), so that later extra ticks do not start it twice.
      self->headsUp.reset();
      self->run("auto", remembered);
      return;
    }
    log("TavrinOS update: heads-up ended without an update (" +
        escapeControls(text(check, "skipped").value_or("no longer due")) + ")");
    self->clearHeadsUp();
  });
}

void OSUpdates::clearHeadsUp() {
  if (!headsUp) return;
  headsUp.reset();
  send("update-headsup-clear");
}

void OSUpdates::joinTestersOnce() {
  // The journal key marks the join as done. Without a usable answer it stays absent and the next
  // tick asks again.
  if (!testersChannel() || journal().contains("testersChannel")) return;
  send("testers-channel", 60, [](std::shared_ptr<OSUpdates> self, Result<std::string> answer) {
    auto reply = object(answer);
    if (!reply) return;
    auto channel = text(*reply, "channel");
    if (!channel) return;
    log("TavrinOS update: tester install, channel " + escapeControls(*channel));
    self->save({{"testersChannel", *channel}, {"channel", *channel}});
  });
}

// Returns true while first setup holds the tick, so that no other update starts meanwhile. The
// state goes from "wanted" through "running" to "done", or straight to "done" if there is nothing
// to install.
bool OSUpdates::firstSetupUpdateOnce() {
  json request = StateFiles::read(firstSetupURL());
  if (text(request, "state") != std::optional<std::string>("wanted")) return false;
  double now = loop->now();
  if (!request.contains("seen") || !request["seen"].is_number()) {
    // The first sight starts the 10-minute clock, kept in the file so that it goes on after a host
    // restart.
    setFirstSetup("wanted", {{"seen", now}});
    return true;
  }
  double elapsed = now - request["seen"].get<double>();
  if (elapsed > 600) {
    log("TavrinOS update: first setup, no answer in 10 min; setup goes on");
    setFirstSetup("done");
    return false;
  }
  // Gives joinTestersOnce() up to two minutes, so that the check is made on the testers' channel.
  if (testersChannel() && elapsed < 120 && !journal().contains("testersChannel")) return true;
  if (firstSetupAsked) return true;
  firstSetupAsked = true;
  send("update-check", 120, [](std::shared_ptr<OSUpdates> self, Result<std::string> answer) {
    self->firstSetupAsked = false;
    auto check = object(answer);
    if (!check || check->contains("error")) return;
    std::string installed = text(*check, "installed").value_or("");
    auto latest = text(*check, "latest");
    if (!self->blocked() && !isTrue(*check, "installing") && latest && isVersion(*latest) &&
        (isTrue(*check, "update_available") || newer(*latest, installed))) {
      log("TavrinOS update: first setup, updating " + escapeControls(installed) + " to " +
          escapeControls(*latest) + " before setup");
      // Set before run(), because finish() moves only "running" on to "done".
      self->setFirstSetup("running");
      self->run("manual", *latest);
      // If run() did not set busy, no later finish() is counted on, and setup is released here.
      if (!self->busy) self->setFirstSetup("done");
      return;
    }
    log("TavrinOS update: first setup, nothing newer than " + escapeControls(installed));
    self->setFirstSetup("done");
  });
  return true;
}

}  // namespace tavrin
