#pragma once
// The guest's update service: the control words the host's updater sends, the guest app's
// "update-request", and the install that writes the new release into the disk.
// Its state lives in the disk (DiskState): "version" (the installed release), "offer" (the
// release the update service offers, from make-image --offer) and "updates" (inbox, heads-up,
// channel, the install in progress or its outcome, the update log), so a copy of disk.img put
// back by the host rolls all of it back.
//
// Scenario knobs, read afresh on each request:
//   "offer" (text, or null for none): the offered release instead of the disk's
//   "mode" (text, "auto"), "checkSkipped" (text): "update-check"'s "mode"; a "skipped" text
//       that also makes the check not due
//   "waitingFor" (array of names): "update-status"'s "waiting_for" (work that holds a request)
//   "freeze": "refuse" (answers the "freezeRefusal" text, "busy") or "silent" (no answer
//       until the watchdog has run out); "thaw": "silent" (no answer)
//   "installRefusal" (text): "update-now"/"update-auto" answer "started" false with it as "error"
//   "quick" (bool): the "quick" flag of a started install
//   "installSeconds" (number, 5): how long an install runs; read while it runs
//   "installOutcome": absent or "ok"; "failed" or {"failureReason": text}; "interrupted";
//       "wrong-release" (the old release stays) or {"release": V}; "partial" (receipt
//       "partial"); "silent" ("update-status" answers nothing for the rest of this boot)
//   "silenceSeconds" (number): "update-status" answers nothing for this long after an install starts
//   "healthAfterInstall" (number): the status of the user interface's health once an
//       install has completed in this boot
//   "headsUpAnswer": "postpone": a heads-up is answered by the user with "Not tonight"
// install() and noteBoot() on the boot's main thread; the commands on their connections' threads
// and the install on a thread of its own, a lock guarding the state.
#include <optional>
#include <string>

namespace tavrin::guest::Updates {

// Registers the update commands on the control port. Call after the disk state is attached.
void install();
// At boot, before the services answer: an install that was in progress when the machine
// stopped is recorded as interrupted.
void noteBoot();
// The health status the update side imposes on the user interface, if any.
std::optional<int> healthOverride();

// What a person sees of the update service: the installed release, the newer one it offers
// (absent when none), and whether an install runs now.
struct Summary {
  std::string installed;
  std::optional<std::string> offered;
  bool installing = false;
};
Summary summary();

}  // namespace tavrin::guest::Updates
