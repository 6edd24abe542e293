/*
 * Ends runs, puts the disk copy back after a failed install and picks up runs that a host restart
 * cut off. restore() notes the reason and saves the guest's log, putBack() stops the guest and
 * swaps the images, and finish() closes the journal. After a restart the journal's phase decides:
 * prepareBoot() completes a swap, and must do so before the guest uses the disk, while resume()
 * takes the earlier phases.
 */
#include <cstring>

#include "base/Files.h"
#include "basics/Log.h"
#include "basics/StateFiles.h"
#include "osupdates/JsonFields.h"
#include "osupdates/OSUpdates.h"

namespace tavrin {

namespace fs = std::filesystem;
using json = nlohmann::json;
using State = UpdateMachine::State;

namespace {
using JsonFields::isTrue;
using JsonFields::text;
}  // namespace

void OSUpdates::restore(const std::string& reason) {
  log("TavrinOS update failed: " + escapeControls(reason));
  auto target = text(journal(), "target");
  // Saved first, because prepareBoot() takes the reason from here if the host ends before the
  // swap. failedTarget keeps autoTick() from trying the same release again.
  save({{"reason", reason}, {"failedTarget", target ? json(*target) : json(nullptr)}});
  if (vm->state() != State::running) return putBack(reason);
  tellGuest("restoring", "-", std::nullopt);
  // The log is fetched now because the guest is stopped and its disk replaced next; without an
  // answer the put-back goes on all the same.
  send("update-log", 30, [reason](std::shared_ptr<OSUpdates> self, Result<std::string> answer) {
    if (answer) {
      (void)Files::writeAtomically(failureLogURL(), *answer, 0644);
    }
    self->putBack(reason);
  });
}

void OSUpdates::putBack(const std::string& reason) {
  State state = vm->state();
  if (state == State::stopping || state == State::starting)
    return after(5, [reason](std::shared_ptr<OSUpdates> self) { self->putBack(reason); });
  // From here on a host that ends leaves "restoring" behind, and prepareBoot() does the swap at
  // the next start.
  phase("restoring");
  std::weak_ptr<OSUpdates> weak = weak_from_this();
  vm->stop(true, 90, nullptr, [weak, reason] {
    auto self = weak.lock();
    if (!self) return;
    if (Status replaced = self->system_->disk().replace(copyURL(), diskURL(), replacedURL()); !replaced) {
      const std::string& message = replaced.message();
      log("TavrinOS update: could not put the copy back (" + message + "); copy kept at " +
          copyURL().string());
      self->vm->start();
      // The result "failed" is what makes dropOldCopy() spare the copy.
      self->finish("failed", reason + " The copy could not be put back (" + message + "); it is kept.");
      return;
    }
    log("TavrinOS update: copy put back");
    self->vm->start();
    self->dropReplacedWhenUp();
    self->finish("restored", reason);
  });
}

void OSUpdates::finish(const std::string& result, const Reason& reason) {
  save({{"phase", "done"},
        {"result", result},
        {"finishedAt", loop->now()},
        {"reason", reason ? json(*reason) : json(nullptr)}});
  log("TavrinOS update finished: " + result + (reason ? " — " + escapeControls(*reason) : ""));
  // The guest may still be booting, as after a put-back. The message waits up to 10 minutes for
  // it, while busy is released at once.
  whenRunning(loop->now() + windowLimit, [weak = weak_from_this(), result, reason](bool running) {
    auto self = weak.lock();
    if (self && running) self->tellGuest("done", result, reason);
  });
  busy = false;
  if (text(StateFiles::read(firstSetupURL()), "state") == std::optional<std::string>("running"))
    setFirstSetup("done");
  activity.reset();
  host_->updatesChanged();
}

void OSUpdates::prepareBoot() {
  json j = journal();
  std::error_code ec;
  if (text(j, "phase") != std::optional<std::string>("restoring")) {
    if (fs::exists(replacedURL(), ec)) dropReplacedWhenUp();
    return;
  }
  // Under "restoring", a missing copy is taken as a swap that was already done, and the run is
  // closed as restored.
  if (fs::exists(copyURL(), ec)) {
    if (Status replaced = system_->disk().replace(copyURL(), diskURL(), replacedURL()); !replaced) {
      log("TavrinOS update: could not put the copy back (" + replaced.message() + ")");
      // The phase stays "restoring", so the next start tries again.
      return;
    }
    log("TavrinOS update: put the copy back after a restart");
  }
  // Also a link left by a host that ended before it could drop it.
  dropReplacedWhenUp();
  finish("restored", text(j, "reason").value_or("The update did not finish."));
}

void OSUpdates::resume() {
  auto phaseName = text(journal(), "phase").value_or("");
  // The install command had not gone out in these phases, so whole and partial copies are deleted
  // and the disk stays as it is.
  if (phaseName == "stopping" || phaseName == "copying" || phaseName == "booting") {
    std::error_code ec;
    fs::remove(copyURL(), ec);
    fs::remove(partialCopyName(copyURL()), ec);
    finish("skipped", "Tavrin stopped before the update started; nothing changed.");
    return;
  }
  if (phaseName != "updating" && phaseName != "verifying") return;
  busy = true;
  beginActivity();
  log("TavrinOS update: resuming after a Host restart");
  // pollStep() takes a stopped guest for a failed install, so polling waits until it runs.
  whenRunning(loop->now() + windowLimit, [weak = weak_from_this()](bool running) {
    auto self = weak.lock();
    if (!self) return;
    if (!running) return self->restore("TavrinOS did not start again during the update.");
    json j = journal();
    // The limit spans the restart: begun at 1000 and polled again from 4000, the install has 2400
    // of its 5400 seconds left.
    double started = j.contains("updateStartedAt") && j["updateStartedAt"].is_number()
                         ? j["updateStartedAt"].get<double>()
                         : self->loop->now();
    self->monitor(started);
  });
}

void OSUpdates::dropReplacedWhenUp() {
  whenRunning(loop->now() + windowLimit, [weak = weak_from_this()](bool) {
    auto self = weak.lock();
    if (!self) return;
    self->system_->background(
        [at = replacedURL()] {
          std::error_code ec;
          fs::remove(at, ec);
        },
        [](const Status&) {});
  });
}

void OSUpdates::dropOldCopy() {
  std::error_code ec;
  if (busy || !fs::exists(copyURL(), ec)) return;
  json j = journal();
  double keptUntil =
      j.contains("copyKeptUntil") && j["copyKeptUntil"].is_number() ? j["copyKeptUntil"].get<double>() : 0;
  // After "ok" the copy stays for a day: finished at 1000, it goes after 87400. Without a date,
  // keptUntil is 0 and the copy goes at once.
  if (text(j, "phase") == std::optional<std::string>("done") &&
      text(j, "result") != std::optional<std::string>("failed") && keptUntil < loop->now()) {
    fs::remove(copyURL(), ec);
    log("TavrinOS update: dropped the copy from before the last update");
    save({{"copyKeptUntil", nullptr}});
  }
}

}  // namespace tavrin
