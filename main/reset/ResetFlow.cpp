/*
 * Runs a reset, either from the host's menu or at the app's request. Both ways refuse when
 * mayReset objects or the plan erases nothing, then mark the host as resetting, stop the machine
 * through stopForReset, start the eraser and terminate. The menu way asks first and reports
 * problems in alerts; the app's way reports them in the response file. The host is held weakly, so
 * a callback that finds it gone does nothing. The resetting flag lives in the host and blocks a
 * second reset, so a failed one has to clear it.
 */
#include "reset/ResetFlow.h"

#include <cstring>

#include "basics/Log.h"
#include "basics/TavrinShared.h"
#include "platform/desktop/RunningApps.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/ProcessInfo.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {
const std::string kCantReset = TavrinOSName::text + " can't be reset right now";
const std::string kNotReset = TavrinOSName::text + " wasn't reset";
const std::string kShuttingDown = TavrinOSName::text + " is already shutting down. Try again in a minute.";
// Must stay above kNoEraser, whose initializer reads it: within one source file these strings are
// built in the order they are defined.
const std::string kNothingErased = "Nothing was erased.";
const std::string kNoEraser = "The eraser couldn't start. " + kNothingErased;

// Opens the main app as the workspace would: its bundle's executable, detached.
void openBundle(const fs::path& bundle) {
  Process::Options options;
  options.argv = {(bundle / "Contents/MacOS/Tavrin").string()};
  options.folder = "/";
  options.input = options.output = options.error = Process::Stream::null();
  // The opened app must outlive the host, so it is not left as the host's child.
  options.detach = Process::Detach::doubleFork;
  if (auto launched = Process::launch(Process::forTheUser(std::move(options), false)); !launched)
    log("couldn't open " + bundle.string() + ": " + std::strerror(launched.status().code()));
}

// A plan that keeps the whole support folder erases nothing of TavrinOS: the reset must fail
// rather than quit as if it had reset. Absent when the plan erases something.
std::optional<std::string> erasesNothing(const TavrinResetPlan::Plan& plan) {
  std::error_code ec;
  // With no support folder an empty plan is fine, since there is nothing left to erase, and the
  // reset may go on.
  if (!plan.toDelete.empty() || !fs::exists(TavrinShared::supportDir(), ec)) return std::nullopt;
  if (plan.keep.empty())
    return "A reset found nothing of " + TavrinOSName::text + "'s that it may erase. " + kNothingErased;
  // Only the first kept item is named, as the reason the user or the app gets to read.
  const auto& kept = plan.keep.front();
  return kept.path.string() + " " + kept.reason + ", so a reset leaves it alone. " + kNothingErased;
}

// The test for ".app" is case-sensitive, and a file system error while looking counts as not
// there.
bool usableBundle(const fs::path& app) {
  std::error_code ec;
  return app.extension() == ".app" && app.string().find("/.Trash/") == std::string::npos &&
         fs::exists(app, ec);
}
}  // namespace

bool ResetFlow::Services::appRunning() {
  // When the list of running apps can't be had, the app counts as not running.
  auto apps = RunningApps::running(TavrinShared::appBundleID);
  return apps && !apps->empty();
}
bool ResetFlow::Services::osInstalled() {
  return TavrinShared::osInstalled();
}
std::optional<fs::path> ResetFlow::Services::hostBundle() {
  return Bundle::mainBundlePath();
}
void ResetFlow::Services::openApplication(const fs::path& app) {
  openBundle(app);
}
TavrinResetPlan::Plan ResetFlow::Services::currentPlan() {
  return TavrinReset::currentPlan();
}
bool ResetFlow::Services::launchEraser(const TavrinResetPlan::Plan& plan, const std::vector<int32_t>& pids) {
  return TavrinReset::launchEraser(plan, pids);
}
bool ResetFlow::Services::trashApp(const fs::path& app, const Trash::DeletionDate& date) {
  return TavrinReset::trashApp(app, date);
}
int32_t ResetFlow::Services::pid() {
  return static_cast<int32_t>(ProcessInfo::pid());
}

ResetFlow::ResetFlow(std::weak_ptr<Host> host, std::shared_ptr<RunLoop> loop, std::shared_ptr<Alerts> alerts,
                     std::shared_ptr<Services> services)
    : host_(std::move(host)),
      loop_(std::move(loop)),
      alerts_(std::move(alerts)),
      services_(std::move(services)) {}

fs::path ResetFlow::appBundle(const fs::path& hostBundle) {
  fs::path p = hostBundle.lexically_normal();
  // A trailing slash leaves an empty filename, and taking the parent would then only drop the
  // slash. It is removed first so that the four steps below each remove a real component:
  // /A/T.app/Contents/X/Y/H.app/ ends as /A/T.app.
  if (p.filename().empty()) p = p.parent_path();
  for (int i = 0; i < 4; ++i) p = p.parent_path();
  return p;
}

void ResetFlow::answerReset(const std::string& state, const std::optional<std::string>& error) {
  TavrinReset::writeResponse(state, error, loop_->now());
}

// Calls finish with the outcome, or not at all when the host is gone. With no active machine it
// calls finish before returning, so callers must have their state set up beforehand.
void ResetFlow::stopForReset(std::function<void(Status)> finish) {
  auto host = host_.lock();
  if (!host) return;
  if (host->machineActive()) {
    std::weak_ptr<Host> weak = host_;
    host->stopMachine(
        90,
        [weak, finish] {
          auto h = weak.lock();
          if (!h) return;
          // Cleared here, before finish, so callers need not do it when the stop fails. The
          // quitting flag was not set on this path.
          h->setResetting(false);
          finish(Status::error(kShuttingDown));
        },
        [weak, finish] {
          auto h = weak.lock();
          if (!h) return;
          // Set before finish, because finish goes on to terminate the host.
          h->setQuitting(true);
          finish(Status::OK());
        });
    return;
  }
  host->setQuitting(true);
  finish(Status::OK());
}

void ResetFlow::resetForApp() {
  auto host = host_.lock();
  // A request during a running reset gets no answer of its own, so the response file keeps the
  // state of the reset under way.
  if (!host || host->resetting()) return;
  TavrinResetPlan::Activity activity;
  activity.hostUpdate = host->anyUpdateBusy();
  if (Status allowed = TavrinResetPlan::mayReset(activity, TavrinOSName::text); !allowed) {
    answerReset("refused", allowed.message());
    return;
  }
  if (auto nothing = erasesNothing(services_->currentPlan())) {
    answerReset("refused", nothing);
    return;
  }
  // Written before the stop begins, so the app can read that its request was taken while the
  // machine is still going down.
  answerReset("stopping", std::nullopt);
  host->setResetting(true);
  log("reset: stopping TavrinOS");
  std::weak_ptr<ResetFlow> weak = weak_from_this();
  std::weak_ptr<Host> weakHost = host_;
  stopForReset([weak, weakHost](Status stopped) {
    auto self = weak.lock();
    auto h = weakHost.lock();
    if (!self || !h) return;
    if (!stopped) {
      self->answerReset("refused", stopped.message());
      return;
    }
    // No app of this platform erases after the host: the host leaves the eraser behind.
    if (!self->services_->launchEraser(self->services_->currentPlan(), {self->services_->pid()})) {
      // The machine is down but the host stays, so both flags are undone: resetting from above,
      // quitting from stopForReset.
      h->setResetting(false);
      h->setQuitting(false);
      self->answerReset("refused", kNoEraser);
      return;
    }
    log("reset: TavrinOS stopped; Tavrin Host quits");
    h->terminate();
  });
}

void ResetFlow::resetTavrinOS() {
  auto host = host_.lock();
  // Besides a running reset, an open confirmation also blocks a new one, so two dialogs can't both
  // lead to an erase.
  if (!host || host->resetting() || confirmation_) return;
  bool appWasRunning = services_->appRunning();
  TavrinResetPlan::Activity activity;
  activity.hostUpdate = host->anyUpdateBusy();
  activity.appRunning = appWasRunning;
  if (Status allowed = TavrinResetPlan::mayReset(activity, TavrinOSName::text); !allowed) {
    tell(kCantReset, allowed.message());
    return;
  }
  auto bundle = services_->hostBundle();
  // Without a host bundle the path stays empty. No backup is offered then, and trashApp refuses
  // the path because it lacks the ".app" extension.
  fs::path app = bundle ? appBundle(*bundle) : fs::path();
  bool installed = services_->osInstalled();
  bool offerBackUp = installed && bundle && usableBundle(app);
  std::weak_ptr<ResetFlow> weak = weak_from_this();
  confirmation_ = std::make_shared<TavrinResetConfirmation>(
      installed, offerBackUp, backUpNote, TavrinReset::activeSharedFolderDisplay(), alerts_);
  confirmation_->start([weak, appWasRunning, app](TavrinReset::Choice choice) {
    auto self = weak.lock();
    if (!self) return;
    // Kept alive until this call returns.
    auto finished = std::move(self->confirmation_);
    self->confirmation_ = nullptr;
    // The member is already empty here, so confirmation() reports none while the choice is carried
    // out.
    self->chosen(choice, appWasRunning, app);
  });
}

void ResetFlow::tell(const std::string& message, const std::string& informative) {
  auto alert = Alert::make();
  alert->setMessageText(message);
  alert->setInformativeText(informative);
  alert->addButton("OK");
  alerts_->show(alert, nullptr);
}

// Carries out the answer to the confirmation. Cancelling does nothing, and backing up only opens
// the app: the user has to ask for the reset again afterwards.
void ResetFlow::chosen(TavrinReset::Choice choice, bool appWasRunning, const fs::path& app) {
  auto host = host_.lock();
  if (!host) return;
  if (choice.kind == TavrinReset::Choice::cancel) return;
  if (choice.kind == TavrinReset::Choice::backUp) {
    services_->openApplication(app);
    return;
  }
  // Other work may have begun while the dialogs were open.
  TavrinResetPlan::Activity activity;
  activity.hostUpdate = host->anyUpdateBusy();
  activity.appRunning = appWasRunning;
  if (Status allowed = TavrinResetPlan::mayReset(activity, TavrinOSName::text); !allowed) {
    tell(kCantReset, allowed.message());
    return;
  }
  if (auto nothing = erasesNothing(services_->currentPlan())) {
    tell(kNotReset, *nothing);
    return;
  }
  // Set only after the last refusal above, so those returns have no flag to undo.
  host->setResetting(true);
  log("reset: stopping TavrinOS");
  bool trash = choice.trash;
  std::weak_ptr<ResetFlow> weak = weak_from_this();
  stopForReset([weak, trash, app](Status stopped) {
    auto self = weak.lock();
    if (!self) return;
    auto h = self->host_.lock();
    if (!h) return;
    // stopForReset has already cleared the resetting flag, so only the message is left to do.
    if (!stopped) {
      self->tell(kNotReset, stopped.message() + "\n\n" + kNothingErased);
      return;
    }
    // The plan is made afresh after the stop, since stopping the machine may have changed the
    // files. The host's own pid goes along so that the eraser waits for this process to end.
    if (self->services_->launchEraser(self->services_->currentPlan(), {self->services_->pid()})) {
      // The app is moved only once the eraser has started, so a failed launch leaves it in place.
      // The result is not used: the erase is under way and the host quits either way.
      if (trash) {
        // One clock reading serves both the date and the UTC offset, so the two belong to the same
        // moment.
        const double at = self->loop_->now();
        self->services_->trashApp(app, {at, self->loop_->localUTCOffset(at)});
      }
      log("reset: erasing; Tavrin Host quits");
      h->terminate();
    } else {
      h->setResetting(false);
      h->setQuitting(false);
      self->tell(kNotReset, kNoEraser);
    }
  });
}

}  // namespace tavrin
