/*
 * Decides the steps of a backup as a state machine: idle, stopping, copying, restarting, done,
 * where an OS already stopped skips stopping and restarting. It has no clock or thread; the caller
 * passes the time in and calls tick(), acknowledged(), cancel() and copyFinished(), and the work
 * on the host and the disk goes through env_. Once a copy is prepared, endings meet in finish(),
 * which stores the outcome and, if the OS was up before, posts the word to start it.
 */
#include "BackupFlow.h"

#include <cstring>

namespace tavrin::backup {

namespace {

std::string errorText(int error) {
  return std::strerror(error);
}

}  // namespace

void Flow::begin(const std::filesystem::path& into, double now) {
  if (stage_ != Stage::idle) return;
  into_ = into;
  const HostStatus status = env_.status();
  // A status alone doesn't prove a live host, so its pid is checked as well.
  if (!status.present || !env_.alive(status.pid))
    return fail("Tavrin Host isn't running, so TavrinOS can't be stopped for a backup.");
  if (status.state == "notInstalled")
    return fail("TavrinOS is not installed, so there is nothing to back up.");
  if (auto busy = env_.busy()) return fail(*busy + ".");
  if (auto failed = env_.prepare(into, plan_)) return fail(sentence(*failed));
  prepared_ = true;
  bootStartedAt_ = status.bootStartedAt;
  if (status.state == "stopped") return startCopy();
  wasError_ = status.state == "error";
  // Only a TavrinOS that was up is started again; one in error or on its way down stays so.
  owesStart_ = status.state == "starting" || status.state == "running";
  // Stage and time are set before the word goes out, as acknowledged() heeds an answer to stop
  // only in this stage.
  stage_ = Stage::stopping;
  stopPostedAt_ = now;
  env_.post("stop");
  tick(now);
}

void Flow::tick(double now) {
  if (stage_ == Stage::copying) {
    const HostStatus status = env_.status();
    const bool started =
        status.state == "starting" || status.state == "running" || status.bootStartedAt != bootStartedAt_;
    // The first reason is kept and the cancel sent once; the stage stays at copying until
    // copyFinished(), because the copy may still be writing.
    if (!cancelled_ && started) {
      cancelled_ = "TavrinOS was started during the copy.";
      env_.cancelCopy();
    }
    return;
  }
  if (stage_ != Stage::stopping) return;
  const HostStatus status = env_.status();
  if (!status.present || !env_.alive(status.pid)) return fail("Tavrin Host quit before TavrinOS stopped.");
  // Kept because it tells two errors apart: running, stopping, error counts as stopped, while
  // running, error with no stopping seen between them does not.
  if (status.state == "stopping") sawStopping_ = true;
  // A machine that stops with an error is stopped too; an "error" that no stop changed had
  // no machine to stop.
  const bool stopped = status.state == "stopped" || (status.state == "error" && sawStopping_) ||
                       (status.state == "error" && wasError_ && stateSettled(now));
  if (stopped) {
    // Taken anew, so that the copy is judged by boots after this moment, not by an earlier one.
    bootStartedAt_ = status.bootStartedAt;
    return startCopy();
  }
  if (!sawStopping_ && stateSettled(now)) {
    if (auto busy = env_.busy()) return fail(*busy + ".");
    return fail("Tavrin Host didn't stop TavrinOS.");
  }
  if (now - stopPostedAt_ >= stopWithin)
    return fail("TavrinOS didn't stop within " + std::to_string(static_cast<int>(stopWithin)) + " seconds.");
}

void Flow::acknowledged(const std::string& word, bool acknowledged, double now) {
  // After a cancel the stage has moved on, so a late answer to stop matches neither branch; only
  // an answer to start may end the restarting stage.
  if (stage_ == Stage::stopping && word == "stop" && !stopAckedAt_) {
    if (!acknowledged) return fail("Tavrin Host didn't take the word to stop TavrinOS.");
    stopAckedAt_ = now;
    return tick(now);
  }
  if (stage_ == Stage::restarting && word == "start") {
    stage_ = Stage::done;
    // The answer picks only the detail; whether the backup succeeded is already settled.
    outcome_.detail = acknowledged ? started_ : notStarted_;
  }
}

void Flow::cancel() {
  if (stage_ == Stage::copying) {
    if (!cancelled_) cancelled_ = "The backup was cancelled.";
    env_.cancelCopy();
    return;
  }
  if (stage_ == Stage::stopping) fail("The backup was cancelled.");
}

void Flow::startCopy() {
  stage_ = Stage::copying;
  env_.startCopy(plan_);
}

void Flow::copyFinished(const std::optional<CopyFailure>& failure) {
  if (stage_ != Stage::copying) return;
  // A copy stopped because the OS was started fails as a plain cancel, so the reason kept in
  // cancelled_ is shown instead.
  if (failure) return fail(cancelled_ ? *cancelled_ : sentence(*failure));
  // The copy is checked against the disk as it was when the check ran: a boot begun since
  // may have changed the disk while it was copied.
  const HostStatus status = env_.status();
  const bool started = status.present && (status.bootStartedAt != bootStartedAt_ ||
                                          status.state == "starting" || status.state == "running");
  // A cancel can come too late for the copy to notice, leaving a whole copy under its final name;
  // that one is removed here.
  if (cancelled_ || started) {
    env_.remove(plan_.final);
    return fail(cancelled_ ? *cancelled_ : "TavrinOS was started during the copy.");
  }
  finish(Outcome{true, "The backup is in " + plan_.final.string() + ".", {}, plan_.final},
         "TavrinOS was not running before the backup and stays stopped.", "TavrinOS is starting again.",
         "Tavrin Host didn't take the word to start TavrinOS again; start it from the TavrinOS menu.");
}

void Flow::fail(const std::string& why) {
  if (stage_ == Stage::done || stage_ == Stage::restarting) return;
  if (stage_ == Stage::copying) env_.cancelCopy();
  // No stop has been posted and no prepared folder is held yet, so there is nothing to undo.
  if (!prepared_) {
    stage_ = Stage::done;
    outcome_ = Outcome{false, why, "Nothing was copied.", {}};
    return;
  }
  env_.discard(plan_);
  finish(Outcome{false, why, {}, {}}, "The partial copy was removed.",
         "The partial copy was removed and TavrinOS was started again.",
         "The partial copy was removed; Tavrin Host didn't take the word to start TavrinOS again.");
}

void Flow::finish(Outcome outcome, const std::string& noStart, const std::string& started,
                  const std::string& notStarted) {
  outcome_ = std::move(outcome);
  if (!owesStart_) {
    outcome_.detail = noStart;
    stage_ = Stage::done;
    return;
  }
  started_ = started;
  notStarted_ = notStarted;
  // The outcome waits without its detail until the host answers; the stage is set before the post,
  // as in begin(), so that the answer is heeded.
  stage_ = Stage::restarting;
  env_.post("start");
}

std::string Flow::sentence(const CopyFailure& failure) const {
  const std::string folder = into_.string();
  const std::string file = failure.file.empty() ? "the OS folder" : failure.file;
  switch (failure.kind) {
    case CopyFailure::Kind::cancelled:
      return "The backup was cancelled.";
    case CopyFailure::Kind::noSpace:
      return "There isn't enough free space in " + folder + " for a copy of TavrinOS.";
    case CopyFailure::Kind::cannotWrite:
      return "Tavrin couldn't write the copy in " + folder + " (" + errorText(failure.error) + ").";
    case CopyFailure::Kind::cannotRead:
      return "Tavrin couldn't read " + file + " of TavrinOS (" + errorText(failure.error) + ").";
    case CopyFailure::Kind::mismatch:
      return "The copy of " + file + " didn't match the original.";
    // Here failure.file is the path of the data home, not a name within the OS folder.
    case CopyFailure::Kind::inDataHome:
      return "A backup can't go inside Tavrin's own data folder, " + failure.file +
             "; choose another folder.";
  }
  return "The backup failed.";
}

}  // namespace tavrin::backup
