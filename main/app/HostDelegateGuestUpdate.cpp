// The host delegate's side of guest updates: the app's "prepare-update" (lease, clean stop,
// quit) and "apply-guest-update" (lease campaign, guest patch), each answered once through
// its response file; the admission of a guest without leases; and the release of a lease
// that a crash or an earlier update left recorded.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/GuestUpdateRequest.h"
#include "app/HostDelegate.h"
#include "basics/Log.h"
#include "basics/TavrinLoopback.h"
#include "basics/TavrinShared.h"
#include "guestupdate/GuestPayload.h"
#include "guestupdate/TavrinRelease.h"
#include "guestupdate/TavrinUpdate.h"
#include "maintenance/Maintenance.h"
#include "maintenance/TavrinLeaseRetry.h"
#include "maintenance/TavrinStandardAdmission.h"
#include "platform/Bundle.h"
#include "platform/HttpClient.h"
#include "platform/RunLoop.h"
#include "protocol/GuestServices.h"
#include "protocol/TavrinGuestPatchCommand.h"

namespace tavrin {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Answer = std::optional<std::string>;
using State = VMController::State;

fs::path guestCommand() {
  return TavrinUpdate::dir() / "guest-command.json";
}
// Besides carrying the answer, this file records the nonce last dealt with: applyGuestUpdate reads
// it to skip a command already answered.
fs::path guestResponse() {
  return TavrinUpdate::dir() / "guest-response.json";
}

// The app bundle that contains this host: four components above the host's own bundle.
std::optional<std::string> ownAppPath(const std::optional<fs::path>& bundle) {
  if (!bundle) return std::nullopt;
  fs::path app = bundle->lexically_normal();
  // A path with a trailing slash has an empty last component, which would use up one of the four
  // steps. With it gone, /Apps/T.app/Contents/Library/LoginItems/H.app climbs through LoginItems,
  // Library and Contents to /Apps/T.app.
  if (app.filename().empty()) app = app.parent_path();
  for (int i = 0; i < 4; ++i) app = app.parent_path();
  return app.string();
}

// Gives nothing for a missing key, a value that is not a string, or JSON that is not an object, so
// callers need no check of their own first.
std::optional<std::string> text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The app's wait for an answer covers a write that is lost.
void answer(const Json& record, const fs::path& file) {
  try {
    TavrinUpdate::write(record, file);
  } catch (const std::exception&) {
  }
}

bool guestReachable(const VMController& vm) {
  return vm.state() == State::running && vm.socketDevice();
}

// Starts the stop and leaves the outcome to two callbacks. A timeout reports failure and clears
// preparingUpdate, so a new request can be taken; a confirmed stop reports success and quits the
// host with the flag still set. Both hold the delegate weakly, so a pending stop does not keep it
// alive.
void prepareStop(const std::shared_ptr<HostDelegate>& self, const std::string& nonce, bool maintenance) {
  const double budget = maintenance ? VMController::maintenanceStopBudget : VMController::defaultStopBudget;
  log("update stop: asking TavrinOS to power off cleanly (budget " +
      std::to_string(static_cast<long long>(budget)) + " s)");
  std::weak_ptr<HostDelegate> weak = self;
  auto timedOut = [weak, nonce] {
    auto self = weak.lock();
    if (!self) return;
    HttpClient& http = *self->context->http;
    answer({{"nonce", nonce},
            {"state", "failed"},
            {"error", "Clean shutdown not confirmed; rollback disk retained"}},
           TavrinUpdate::response());
    // With a cold bootstrap token prepareUpdate asked for no lease, so there is none to give back.
    if (!TavrinShared::coldBootstrapToken())
      TavrinUpdate::releaseMaintenance(http, self->context->loop, nonce);
    self->preparingUpdate = false;
  };
  auto stopped = [weak, nonce] {
    auto self = weak.lock();
    if (!self) return;
    // Written before the termination is requested, since the process may end before a later write.
    answer({{"nonce", nonce},
            {"state", "stopped"},
            {"build", Bundle::versionOf(self->context->bundle).value_or("")},
            {"dataHome", TavrinShared::supportDir().string()}},
           TavrinUpdate::response());
    // The lease stays recorded: a later run of the host releases it.
    self->quitting = true;
    self->requestTermination();
  };
  self->vm->stop(false, budget, timedOut, stopped);
}

void prepareLeaseAnswered(const std::shared_ptr<HostDelegate>& self, const std::string& nonce,
                          bool maintenance, const Answer& refusal) {
  // In the lease callbacks a text is the reason for a refusal, and an empty Answer is the
  // go-ahead.
  if (refusal) {
    self->preparingUpdate = false;
    answer({{"nonce", nonce}, {"state", "busy"}, {"error", *refusal}}, TavrinUpdate::response());
    return;
  }
  prepareStop(self, nonce, maintenance);
}

void patchFinished(const std::shared_ptr<HostDelegate>& self, const std::string& nonce,
                   const std::optional<Json>& receipt) {
  // Cleared on success and failure alike; while it is set, further updates and the lease recovery
  // are turned away.
  self->guestPatchBusy = false;
  if (receipt)
    answer({{"nonce", nonce}, {"state", "applied"}, {"receipt", *receipt}}, guestResponse());
  else
    answer({{"nonce", nonce},
            {"state", "failed"},
            {"error", "Guest migration failed; private updater.log retained"}},
           guestResponse());
}

void applyLeaseAnswered(const std::shared_ptr<HostDelegate>& self, const std::string& nonce,
                        const Answer& refusal) {
  if (refusal) {
    self->guestPatchBusy = false;
    answer({{"nonce", nonce}, {"state", "failed"}, {"error", *refusal}}, guestResponse());
    return;
  }
  std::weak_ptr<HostDelegate> weak = self;
  // The deadline is a point on the loop's uptime, not a duration, and not on the clock that the
  // request's expiry is compared with.
  self->vm->runGuestPatch(self->context->loop->uptime() + TavrinGuestPatchCommand::defaultDeadline,
                          [weak, nonce](std::optional<Json> receipt) {
                            if (auto self = weak.lock()) patchFinished(self, nonce, receipt);
                          });
}

// One lease request whose guest, if it has no leases, is admitted by the standard rule.
void leaseOrAdmission(const std::weak_ptr<HostDelegate>& weak, const std::string& nonce,
                      std::function<void(Answer)> answered) {
  auto self = weak.lock();
  // A delegate that is gone still produces an answer, and it is a refusal, so the caller is not
  // left waiting.
  if (!self) return answered(TavrinStandardAdmission::unknownText);
  TavrinUpdate::maintenance(
      *self->context->http, self->context->loop, nonce, false,
      [weak, answered] {
        if (auto self = weak.lock())
          self->admitStandardGuest(answered);
        else
          answered(TavrinStandardAdmission::unknownText);
      },
      answered);
}

}  // namespace

// Tests the type of a field before reading it, because get throws on a value of the wrong type.
// The first failed test ends the check.
bool GuestUpdateRequest::isCurrent(const Json& request, const std::optional<fs::path>& hostBundle,
                                   double now) {
  auto nonce = text(request, "nonce");
  if (!nonce || !TavrinShared::isUUID(*nonce)) return false;
  auto pid = request.find("pid");
  if (pid == request.end() || !pid->is_number_integer()) return false;
  // Checked before the narrowing cast below: 4294967297 would otherwise become 1 and stand for
  // another process. Large unsigned values are compared as unsigned, since reading them as int64_t
  // could turn them negative.
  if (pid->is_number_unsigned() ? pid->get<uint64_t>() > INT32_MAX
                                : (pid->get<int64_t>() < INT32_MIN || pid->get<int64_t>() > INT32_MAX))
    return false;
  if (!TavrinLoopback::processAlive(static_cast<int32_t>(pid->get<int64_t>()))) return false;
  auto app = text(request, "appPath");
  auto own = ownAppPath(hostBundle);
  if (!app || !own || *app != *own) return false;
  auto peer = request.find("peer");
  // JSON comparison treats 1.0 and 1 as equal, so it is the integer test that keeps a
  // floating-point peer out.
  if (peer == request.end() || !peer->is_number_integer() || *peer != TavrinRelease::peer) return false;
  auto expires = request.find("expires");
  return expires != request.end() && expires->is_number() && expires->get<double>() > now;
}

void HostDelegate::startGuestUpdates() {
  // The delegate itself stores these handlers, so a shared pointer inside them would keep it alive
  // for ever.
  std::weak_ptr<HostDelegate> weak = weak_from_this();
  prepareUpdateHandler = [weak] {
    if (auto self = weak.lock()) self->prepareUpdate();
  };
  applyGuestUpdateHandler = [weak] {
    if (auto self = weak.lock()) self->applyGuestUpdate();
  };
  leaseRecoveryTimer_ = context->loop->every(leaseRecoveryInterval, [weak] {
    if (auto self = weak.lock()) self->leaseRecoveryTick();
  });
}

void HostDelegate::prepareUpdate() {
  // A repeated word is dropped without an answer; the preparation already running writes the one
  // for its own nonce.
  if (preparingUpdate) return;
  const Json request = TavrinUpdate::json(TavrinUpdate::request());
  if (osUpdatesView->busy()) {
    // The busy answers need no more than a nonce to echo; without one nothing is written.
    if (auto nonce = text(request, "nonce"))
      answer({{"nonce", *nonce},
              {"state", "busy"},
              {"error", "TavrinOS is updating; try again when it finishes"}},
             TavrinUpdate::response());
    return;
  }
  // Its clean stop would power the guest off in the middle of the patch, under the patch's lease.
  if (guestPatchBusy) {
    if (auto nonce = text(request, "nonce"))
      answer({{"nonce", *nonce},
              {"state", "busy"},
              {"error", "TavrinOS is applying an update; try again when it finishes"}},
             TavrinUpdate::response());
    return;
  }
  // A request that is not current gets no answer. Past this point the nonce is known to be a
  // string, so reading it below cannot throw.
  if (!GuestUpdateRequest::isCurrent(request, context->bundle, context->loop->now())) return;
  // Set before the lease is asked for, because the answer may come later and a second update word
  // must be turned away until then.
  preparingUpdate = true;
  const std::string nonce = request["nonce"].get<std::string>();
  auto flag = request.find("maintenance");
  // A missing or non-boolean flag counts as false, which selects the default stop budget.
  const bool maintenance = flag != request.end() && flag->is_boolean() && flag->get<bool>();

  std::weak_ptr<HostDelegate> weak = weak_from_this();
  auto answered = [weak, nonce, maintenance](Answer refusal) {
    if (auto self = weak.lock()) prepareLeaseAnswered(self, nonce, maintenance, refusal);
  };
  const State state = vm->state();
  const bool noGuestToAsk = state == State::notInstalled || state == State::stopped || state == State::error;
  // With no guest to ask, a cold bootstrap token, or ports this host does not hold, the lease is
  // skipped and the stop begins at once. The empty answer is the same go-ahead that a granted
  // lease gives.
  if (noGuestToAsk || TavrinShared::coldBootstrapToken() || !loopbackHeld()) {
    answered(std::nullopt);
    return;
  }
  // The first answer decides: no campaign before a stop.
  leaseOrAdmission(weak, nonce, answered);
}

void HostDelegate::applyGuestUpdate() {
  if (guestPatchBusy || preparingUpdate || osUpdatesView->busy()) return;
  if (!TavrinShared::guestUpdatePayload()) return;
  const Json command = TavrinUpdate::json(guestCommand());
  if (!GuestUpdateRequest::isCurrent(command, context->bundle, context->loop->now())) return;
  const std::string nonce = command["nonce"].get<std::string>();
  // A command file that stays in place is not applied twice. This covers failed attempts too: once
  // "failed" is written for a nonce, another try needs a new one.
  if (text(TavrinUpdate::json(guestResponse()), "nonce") == nonce) return;
  if (!loopbackHeld()) {
    answer({{"nonce", nonce}, {"state", "failed"}, {"error", TavrinLoopback::takenText}}, guestResponse());
    return;
  }
  // Stays set through the whole lease campaign and the patch; applyLeaseAnswered clears it on a
  // refusal, patchFinished at the end.
  guestPatchBusy = true;

  std::weak_ptr<HostDelegate> weak = weak_from_this();
  if (TavrinShared::coldBootstrapToken()) {
    applyLeaseAnswered(shared_from_this(), nonce, std::nullopt);
    return;
  }
  // The campaign gets its surroundings as functions. lease and done go through the weak delegate,
  // while release captures just the HTTP client, the loop and the nonce, so a lease can still be
  // given back after the delegate is gone.
  TavrinLeaseRetry::Campaign campaign;
  campaign.lease = [weak, nonce](std::function<void(Answer)> handler) {
    leaseOrAdmission(weak, nonce, std::move(handler));
  };
  std::shared_ptr<HttpClient> http = context->http;
  campaign.release = [http, loop = context->loop, nonce](std::function<void()> completion) {
    // The outcome of the release is ignored: completion runs whether or not it succeeded, so a
    // failed release does not stall the campaign.
    TavrinUpdate::maintenance(*http, loop, nonce, true, nullptr, [completion](Answer) { completion(); });
  };
  campaign.after = [loop = context->loop](double seconds, std::function<void()> fn) {
    loop->after(seconds, std::move(fn));
  };
  campaign.engineStarting = [http, loop = context->loop](std::function<void(bool)> callback) {
    TavrinLeaseRetry::engineStarting(*http, loop, TavrinShared::localUXHealthURL(), std::move(callback));
  };
  campaign.now = [loop = context->loop] { return loop->now(); };
  campaign.log = [](const std::string& line) { log(line); };
  campaign.done = [weak, nonce](Answer refusal) {
    if (auto self = weak.lock()) applyLeaseAnswered(self, nonce, refusal);
  };
  TavrinLeaseRetry::acquire(std::move(campaign));
}

// Asks three questions in turn: the guest's work, its update status and the health URL. The
// lambdas are written in reverse because each captures the one that follows it. A question without
// an answer is passed on as an empty value, and TavrinStandardAdmission::reason judges the three
// together.
void HostDelegate::admitStandardGuest(std::function<void(std::optional<std::string>)> callback) {
  std::weak_ptr<HostDelegate> weak = weak_from_this();
  auto decide = [callback](Answer work, Answer status, Answer health) {
    Answer reason = TavrinStandardAdmission::reason(work, status, health);
    // An empty reason means the guest is admitted and is logged as "quiet".
    log("update admission (standard guest): " + escapeControls(reason.value_or("quiet")));
    callback(reason);
  };
  auto askHealth = [decide, http = context->http, loop = context->loop](Answer work, Answer status) {
    HttpRequest request;
    request.url = TavrinShared::localUXHealthURL();
    request.timeout = 5;
    http->send(std::move(request), [decide, work, status, loop](HttpResponse response) {
      Answer health;
      // Any other status leaves health empty, just as a failed request does.
      if (response.isHTTP() && response.status == 200) health = response.body;
      // Posted so that the decision, and the update steps the callback leads to, run from the loop
      // and not inside the HTTP client's callback.
      loop->post([decide, work, status, health] { decide(work, status, health); });
    });
  };
  auto afterWork = [weak, callback, askHealth](Answer work) {
    auto self = weak.lock();
    if (!self) {
      callback(TavrinStandardAdmission::unknownText);
      return;
    }
    // Checked again because the guest may have stopped while it was being asked about its work;
    // the status is then left empty and the health check still runs.
    if (!guestReachable(*self->vm)) {
      askHealth(work, std::nullopt);
      return;
    }
    self->vm->control(std::string(GuestServices::Command::updateStatus), 40,
                      [askHealth, work](Answer status) { askHealth(work, status); });
  };
  if (!guestReachable(*vm)) {
    afterWork(std::nullopt);
    return;
  }
  vm->control(std::string(GuestServices::Command::work), 20, afterWork);
}

void HostDelegate::leaseRecoveryTick() {
  if (vm->state() != State::running) return;
  if (!loopbackHeld()) return;
  // The recorded lease may belong to the update now running, and releasing it would take away that
  // update's hold on the guest.
  if (preparingUpdate || guestPatchBusy) return;
  // The timer may fire again before a slow release is answered; the flag keeps a second one from
  // starting.
  if (leaseReleaseInFlight_) return;
  if (TavrinShared::guestUpdatePayload()) return;
  auto token = TavrinUpdate::recordedMaintenanceToken();
  if (!token) return;
  leaseReleaseInFlight_ = true;
  std::weak_ptr<HostDelegate> weak = weak_from_this();
  TavrinUpdate::maintenance(*context->http, context->loop, *token, true, nullptr, [weak](Answer) {
    // The result is not looked at. If the token is still recorded, a later tick tries again.
    if (auto self = weak.lock()) self->leaseReleaseInFlight_ = false;
  });
}

}  // namespace tavrin
