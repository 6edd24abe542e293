
/*
 * Takes an update run from its first checks to the point where install() may start, which needs a
 * copy of the guest's disk. The first way keeps the guest up: freeze, pause, clone, resume, thaw.
 * If that yields no copy, the guest is shut down, its disk cloned or copied in full, and the guest
 * booted again. The steps are chained through callbacks on the loop, and those given to the VM
 * hold a weak reference, so they do nothing once the updater is gone.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/Utf8.h"
#include "base/Uuid.h"
#include "basics/Log.h"
#include "basics/Text.h"
#include "osupdates/JsonFields.h"
#include "osupdates/OSUpdates.h"

namespace tavrin {

using json = nlohmann::json;
using State = UpdateMachine::State;

namespace {
using JsonFields::isTrue;
using JsonFields::text;

// The pattern must take exactly two doubles. Text beyond 255 bytes is cut.
std::string format(const char* pattern, double a, double b) {
  char buf[256];
  std::snprintf(buf, sizeof buf, pattern, a, b);
  return buf;
}

// The first n characters (code points) of valid UTF-8 text.
std::string firstCharacters(const std::string& s, size_t n) {
  size_t count = 0, i = 0;
  while (i < s.size() && count < n) {
    // Steps over the lead byte, then over the continuation bytes (10xxxxxx), so a character is
    // never split: n = 1 on a text starting with C3 A9 returns both bytes.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) ++i;
    ++count;
  }
  return s.substr(0, i);
}

const char* const quitReason = "Tavrin quit before the update started; nothing changed.";

}  // namespace

void OSUpdates::beginActivity() {
  if (!activity) activity = system_->beginActivity("Updating TavrinOS");
}

// A blocked call leaves no trace. Otherwise the run gets a new journal, the guest is asked for its
// status and, for a manual run, to clear the request, and backUp() decides from the status.
void OSUpdates::run(const std::string& kind, const std::string& target) {
  if (blocked()) return;
  double now = loop->now();
  // Free space that cannot be determined does not stop the run.
  if (auto free = vm->freeBytes(); free && *free < freeNeeded) {
    std::string message = format(
        "Not enough free space on this Mac to keep a copy of TavrinOS during the update (%.0f GB free, needs "
        "%.0f GB).",
        static_cast<double>(*free) / 1e9, 12.0);
    log("TavrinOS update: " + message);
    save({{"id", makeUUID()}, {"kind", kind}, {"target", target}, {"startedAt", now}});
    if (kind == "manual") send("update-request-clear");
    finish("skipped", message);
    return;
  }
  busy = true;
  beginActivity();
  // Read before the file is removed below: these three fields are carried over from the previous
  // run, and the rest of its journal is dropped.
  json old = journal();
  json fresh = {{"id", makeUUID()}, {"kind", kind}, {"target", target}, {"startedAt", now}};
  for (const char* key : {"failedTarget", "channel", "testersChannel"})
    if (old.contains(key)) fresh[key] = old[key];
  std::error_code ec;
  std::filesystem::remove(journalURL(), ec);
  save(fresh);
  send("update-status", 120, [kind](std::shared_ptr<OSUpdates> self, Result<std::string> answer) {
    // No answer, or one that is not an object, becomes an empty object, which backUp() reports as
    // the App Manager not answering.
    json status = object(answer).value_or(json::object());
    if (status.contains("installed") && status["installed"].is_string())
      self->save({{"from", status["installed"]}});
    if (kind != "manual") return self->backUp(kind, status);
    self->send("update-request-clear", 60, [kind, status](std::shared_ptr<OSUpdates> self, auto answer) {
      auto taken = object(answer);
      // A manual run needs a clear answer without "error"; silence counts as a failure too.
      if (taken && !taken->contains("error")) return self->backUp(kind, status);
      self->finish("skipped", "The update didn't start: Tavrin couldn't take the request.");
    });
  });
}

// The order of the cases matters. A status with both "update_available" and "installing" true ends
// as already running, one with neither true as up to date, and an empty one as no answer.
void OSUpdates::backUp(const std::string& kind, const json& status) {
  if (isTrue(status, "update_available") && !isTrue(status, "installing")) {
    tellGuest("stopping", "-", std::nullopt);
    liveBackup(kind);
  } else if (isTrue(status, "installing")) {
    finish("skipped", "An update is already running in TavrinOS.");
  } else if (!status.empty()) {
    finish("skipped", "TavrinOS is already up to date.");
  } else {
    finish("skipped", "The App Manager in TavrinOS didn't answer.");
  }
}

void OSUpdates::liveBackup(const std::string& kind) {
  if (otherWork()) return finish("skipped", quitReason);
  phase("copying");
  double started = loop->now();
  // The command carries the watchdog time after which the guest thaws its disk by itself, so a
  // lost thaw does not leave it frozen.
  send("freeze " + std::to_string(freezeWatchdog), 30,
       [kind, started](std::shared_ptr<OSUpdates> self, Result<std::string> answer) {
         auto frozen = object(answer);
         if (frozen && isTrue(*frozen, "frozen")) {
           double frozenAt = self->loop->now();
           std::weak_ptr<OSUpdates> weak = self;
           // Paused after the freeze, so the disk file does not change under the clone and holds
           // what the guest had settled before it froze.
           self->vm->pause([weak, kind, started, frozenAt](bool paused) {
             auto self = weak.lock();
             if (!self) return;
             // The guest is still frozen here, so this failure goes through the thaw as well
             // before the shutdown way is tried.
             if (!paused) return self->thawStep(kind, false, "the VM didn't pause", started, frozenAt);
             DiskCopy& disk = self->system_->disk();
             std::error_code ec;
             std::filesystem::remove(copyURL(), ec);
             // A flush that fails leaves the clone to fail or to hold what the guest wrote.
             (void)disk.flush(diskURL());
             bool copied = false;
             std::string why = "the VM didn't pause";
             if (Status cloned = disk.clone(diskURL(), copyURL()); !cloned)
               why = "couldn't copy the disk (" + cloned.message() + ")";
             else
               copied = true;
             // Resumed whether or not the clone worked, because a paused guest could not answer
             // the thaw.
             self->vm->resume([weak, kind, started, frozenAt, copied, why](bool resumed) {
               auto self = weak.lock();
               if (!self) return;
               if (resumed) return self->thawStep(kind, copied, why, started, frozenAt);
               // A guest that did not resume cannot be thawed by command, so it is stopped and
               // started instead. The run fails either way and no install follows, so the copy is
               // removed.
               std::error_code ec;
               std::filesystem::remove(copyURL(), ec);
               // A machine that can be neither resumed nor stopped still ends the run.
               auto notStopped = [weak] {
                 if (auto self = weak.lock())
                   self->finish(
                       "failed",
                       "TavrinOS didn't continue after the copy and couldn't be stopped; nothing was "
                       "updated.");
               };
               self->vm->stop(true, 90, notStopped, [weak] {
                 auto self = weak.lock();
                 if (!self) return;
                 self->vm->start();
                 self->finish(
                     "failed",
                     "TavrinOS didn't continue after the copy, so it was restarted; nothing was updated.");
               });
             });
           });
           return;
         }
         std::optional<std::string> said;
         // firstCharacters() needs valid UTF-8; an answer that is not valid is reported as no
         // answer.
         if (answer && Utf8::valid(*answer)) said = trimmed(*answer);
         // Sent although no freeze was confirmed, since the guest may have frozen and only its
         // answer been lost. The reply is ignored: the shutdown way follows in either case.
         self->send("thaw", 15, [kind, said](std::shared_ptr<OSUpdates> self, auto) {
           self->stopAndCopy(kind, said ? "the guest said " + firstCharacters(*said, 80) : "no answer");
         });
       });
}

void OSUpdates::thawStep(const std::string& kind, bool copied, const std::string& why, double started,
                         double frozenAt) {
  send("thaw", 30,
       [kind, copied, why, started, frozenAt](std::shared_ptr<OSUpdates> self, Result<std::string> answer) {
         auto reply = object(answer);
         bool thawed = reply && isTrue(*reply, "thawed");
         double now = self->loop->now();
         char buf[512];
         std::snprintf(buf, sizeof buf, "TavrinOS update: %s in %.1fs (disk frozen %.1fs)%s",
                       copied ? "disk copied without a shutdown" : "no copy", now - started, now - frozenAt,
                       thawed ? "" : "; no answer to thaw, the guest's watchdog thaws it");
         log(buf);
         // The copy was complete before the guest resumed, so a missing thaw answer does not spoil
         // it; copied alone decides between installing and the shutdown way.
         if (copied) return self->install(kind);
         std::error_code ec;
         std::filesystem::remove(copyURL(), ec);
         self->stopAndCopy(kind, why);
       });
}

// why can hold text the guest sent, so its control characters are escaped for the log.
void OSUpdates::stopAndCopy(const std::string& kind, const std::string& why) {
  log("TavrinOS update: backup without a shutdown didn't work (" + escapeControls(why) +
      "); stopping TavrinOS for the copy");
  phase("stopping");
  std::weak_ptr<OSUpdates> weak = weak_from_this();
  vm->stop(
      false, 90,
      [weak] {
        if (auto self = weak.lock())
          self->abandon("TavrinOS didn't shut down cleanly, so nothing was updated.");
      },
      [weak, kind] {
        if (auto self = weak.lock()) self->copyAndBoot(kind);
      });
}

// Runs once the guest has stopped, so the disk can be copied without a freeze. It tries the
// instant clone first and a full copy after that.
void OSUpdates::copyAndBoot(const std::string& kind) {
  if (otherWork()) return finish("skipped", quitReason);
  phase("copying");
  double started = loop->now();
  DiskCopy& disk = system_->disk();
  std::error_code ec;
  std::filesystem::remove(copyURL(), ec);
  if (disk.clone(diskURL(), copyURL())) return copied(kind, started);
  // A volume that cannot clone gets a full copy while the guest is down, when it leaves the
  // guest room to start; the copy runs on a worker, so the menu, commands and quitting go on.
  auto allocated = disk.allocatedBytes(diskURL());
  auto free = vm->freeBytes();
  // With 40 GB allocated and 42 GB free, the full copy goes ahead if startMinimum is at most 2 GB.
  // If either size is unknown, the copy is tried anyway.
  if (allocated && free && *allocated + startMinimum > *free) return copyFailed(diskCopyFailure(ENOSPC));
  std::weak_ptr<OSUpdates> weak = weak_from_this();
  // Called from the worker, so it does no more than post to the loop, which it holds itself; the
  // updater is looked up again there.
  auto report = [weak, kind, started, loop = loop](Status copy) {
    loop->post([weak, kind, started, copy] {
      auto self = weak.lock();
      if (!self) return;
      if (!copy) return self->copyFailed(copy);
      self->copied(kind, started);
    });
  };
  // The task holds its own system_ pointer and paths, so a long copy does not depend on the
  // updater staying alive. The second function reports EIO in place of the status it is given.
  system_->background([system = system_, report, from = diskURL(),
                       to = copyURL()] { report(system->disk().fullCopy(from, to)); },
                      [report](const Status&) { report(diskCopyFailure(EIO)); });
}

// The guest is down at this point, so it is started again; abandon() then removes what there is of
// the copy and ends the run as failed.
void OSUpdates::copyFailed(const Status& copy) {
  vm->start();
  abandon("Couldn't copy TavrinOS before the update (" + copy.message() + "), so nothing was updated.");
}

void OSUpdates::copied(const std::string& kind, double started) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "TavrinOS update: disk copied in %.1fs", loop->now() - started);
  log(buf);
  phase("booting");
  vm->start();
  // The limit is a point in time on the loop's clock, not a duration. If the guest is not running
  // by then, there will be no install and the copy is removed.
  whenRunning(loop->now() + windowLimit, [weak = weak_from_this(), kind](bool running) {
    auto self = weak.lock();
    if (!self) return;
    if (running) return self->install(kind);
    std::error_code ec;
    std::filesystem::remove(copyURL(), ec);
    self->finish("failed", "TavrinOS did not start after the copy; nothing was updated.");
  });
}

// Ends the run as failed and sees that the guest comes back: a stopped one is started at once, a
// stopping one is watched until it has stopped, and in any other state it is left alone.
void OSUpdates::abandon(const std::string& reason) {
  log("TavrinOS update: " + escapeControls(reason));
  // An earlier run's wait must not start the guest in the middle of this one.
  if (restartTimer) restartTimer->invalidate();
  restartTimer.reset();
  std::error_code ec;
  std::filesystem::remove(copyURL(), ec);
  if (vm->state() == State::stopped) {
    vm->start();
  } else if (vm->state() == State::stopping) {
    // The first check runs at once and the others 5 s apart. The 61st, at about 300 s, can still
    // start the guest; the next one gives up.
    auto checks = std::make_shared<int>(0);
    std::weak_ptr<OSUpdates> weak = weak_from_this();
    // The updater holds the timer, the timer only a weak reference back: no cycle.
    auto check = [weak, checks] {
      auto self = weak.lock();
      if (!self) return false;
      auto stop = [&self] {
        if (self->restartTimer) self->restartTimer->invalidate();
        self->restartTimer.reset();
        return false;
      };
      if (*checks > 60) return stop();
      ++*checks;
      if (self->vm->state() == State::stopped) {
        self->vm->start();
        return stop();
      }
      return true;
    };
    // No timer is made when the first check already settles it. The run finishes below without
    // waiting for this timer, which can outlive it.
    if (check()) restartTimer = loop->every(5, [check] { check(); });
  }
  finish("failed", reason);
}

// Looks every 2 s and calls check once. The state is tested before the limit, so a guest found
// running late still counts, while an error state ends the wait at once.
void OSUpdates::whenRunning(double limit, std::function<void(bool)> check) {
  State state = vm->state();
  if (state == State::running) return check(true);
  if (state == State::error || loop->now() > limit) return check(false);
  after(2, [limit, check](std::shared_ptr<OSUpdates> self) { self->whenRunning(limit, check); });
}

}  // namespace tavrin
