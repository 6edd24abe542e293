// The app's guest-update words, the admission of a guest without leases, and the release of
// a lease left recorded; and whether the app's request files are current.
#include "app/HostGuestUpdates.h"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/GuestUpdateRequest.h"
#include "basics/Log.h"
#include "basics/TavrinLoopback.h"
#include "basics/TavrinShared.h"
#include "guestupdate/GuestPayload.h"
#include "guestupdate/TavrinRelease.h"
#include "guestupdate/TavrinUpdate.h"
#include "maintenance/Maintenance.h"
#include "maintenance/TavrinLeaseRetry.h"
#include "maintenance/TavrinStandardAdmission.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/HttpClient.h"
#include "protocol/GuestServices.h"
#include "protocol/HostBusy.h"
#include "protocol/TavrinGuestPatchCommand.h"
#include "vm/VMController.h"

namespace tavrin {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using State = VMController::State;

fs::path guestCommand() {
  return TavrinUpdate::dir() / "guest-command.json";
}
fs::path guestResponse() {
  return TavrinUpdate::dir() / "guest-response.json";
}

// The app bundle that contains this host: four components above the host's own bundle.
std::optional<std::string> ownAppPath(const std::optional<fs::path>& bundle) {
  // A trailing slash leaves an empty last component, which is dropped first; otherwise it would
  // use up one of the four steps. For example /A.app/x/y/z/H.app/ becomes /A.app/x/y/z/H.app and
  // then, four parents up, /A.app.
  if (!bundle) return std::nullopt;
  fs::path app = bundle->lexically_normal();
  if (app.filename().empty()) app = app.parent_path();
  for (int i = 0; i < 4; ++i) app = app.parent_path();
  return app.string();
}

// A missing key, a value of another type and JSON that is not an object all give nullopt, where a
// plain get would throw.
std::optional<std::string> text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The app's wait for an answer covers a write that is lost.
void answer(const Json& record, const fs::path& file, UpdateFiles::ReportedFolders& reported) {
  (void)TavrinUpdate::write(record, file, reported);
}

bool guestReachable(const VMController& vm) {
  return vm.state() == State::running && vm.socketDevice();
}

}  // namespace

// Callers read request["nonce"] as a string without a check of their own, so they must do so only
// after this returns true. The tests also tie the request to a live process, this app's path, the
// same peer number and a time still ahead; an expiry equal to now is already too late.
bool GuestUpdateRequest::isCurrent(const Json& request, const std::optional<fs::path>& hostBundle,
                                   double now) {
  auto nonce = text(request, "nonce");
  if (!nonce || !TavrinShared::isUUID(*nonce)) return false;
  auto pid = request.find("pid");
  if (pid == request.end() || !pid->is_number_integer()) return false;
  // The range is checked before the narrowing cast: 4294967297 would otherwise become pid 1 and
  // test the wrong process. Unsigned values are compared as unsigned, since 2^64-1 read as int64_t
  // is -1 and would pass the signed test.
  if (pid->is_number_unsigned() ? pid->get<uint64_t>() > INT32_MAX
                                : (pid->get<int64_t>() < INT32_MIN || pid->get<int64_t>() > INT32_MAX))
    return false;
  if (!TavrinLoopback::processAlive(static_cast<int32_t>(pid->get<int64_t>()))) return false;
  auto app = text(request, "appPath");
  auto own = ownAppPath(hostBundle);
  if (!app || !own || *app != *own) return false;
  auto peer = request.find("peer");
  // The integer test comes first because JSON numbers compare by value across types, so a
  // floating-point peer could otherwise match.
  if (peer == request.end() || !peer->is_number_integer() || *peer != TavrinRelease::peer) return false;
  auto expires = request.find("expires");
  return expires != request.end() && expires->is_number() && expires->get<double>() > now;
}

HostGuestUpdates::HostGuestUpdates(std::shared_ptr<const Context> context, std::shared_ptr<VMController> vm,
                                   std::shared_ptr<HostActivity> activity, std::weak_ptr<Host> host,
                                   GuestUpdateMemory memory)
    : context_(std::move(context)),
      vm_(std::move(vm)),
      activity_(std::move(activity)),
      host_(std::move(host)),
      memory_(std::move(memory)) {}

void HostGuestUpdates::start() {
  // A second call keeps the running timer. The tick holds a weak pointer because this object owns
  // the timer.
  if (recoveryTimer_) return;
  std::weak_ptr<HostGuestUpdates> weak = weak_from_this();
  recoveryTimer_ = context_->loop->every(leaseRecoveryInterval, [weak] {
    if (auto self = weak.lock()) self->recoveryTick();
  });
}

// Last leg of prepareUpdate, reached with a granted lease or when none was needed. It returns at
// once; the outcome reaches the response file from one of the two callbacks.
void HostGuestUpdates::prepareStop(const std::string& nonce, bool maintenance) {
  const double budget = maintenance ? VMController::maintenanceStopBudget : VMController::defaultStopBudget;
  log("update stop: asking TavrinOS to power off cleanly (budget " +
      std::to_string(static_cast<long long>(budget)) + " s)");
  std::weak_ptr<HostGuestUpdates> weak = weak_from_this();
  auto timedOut = [weak, nonce] {
    auto self = weak.lock();
    if (!self) return;
    answer({{"nonce", nonce},
            {"state", "failed"},
            {"error", "Clean shutdown not confirmed; rollback disk retained"}},
           TavrinUpdate::response(), *self->memory_.reportedFolders);
    // In a cold bootstrap prepareUpdate asked for no lease, so there is none to give back.
    if (!TavrinShared::coldBootstrapToken(*self->memory_.payloads))
      TavrinUpdate::releaseMaintenance(*self->context_->http, self->context_->loop,
                                       self->memory_.reportedFolders, nonce);
    self->activity_->setPreparingUpdate(false);
  };
  // The answer is written before the host is told to quit, because nothing could write it
  // afterwards. The preparing flag stays set, so another prepare word is ignored while the host
  // goes down.
  auto stopped = [weak, nonce] {
    auto self = weak.lock();
    if (!self) return;
    answer({{"nonce", nonce},
            {"state", "stopped"},
            {"build", Bundle::versionOf(self->context_->bundle).value_or("")},
            {"dataHome", TavrinShared::supportDir().string()}},
           TavrinUpdate::response(), *self->memory_.reportedFolders);
    // The lease stays recorded: a later run of the host releases it.
    if (auto host = self->host_.lock()) host->quitForUpdate();
  };
  vm_->stop(false, budget, timedOut, stopped);
}

// A refusal clears the preparing flag, or prepareUpdate would ignore every later request.
void HostGuestUpdates::prepareLeaseAnswered(const std::string& nonce, bool maintenance,
                                            const Status& granted) {
  if (!granted) {
    activity_->setPreparingUpdate(false);
    answer({{"nonce", nonce}, {"state", "busy"}, {"error", granted.message()}}, TavrinUpdate::response(),
           *memory_.reportedFolders);
    return;
  }
  prepareStop(nonce, maintenance);
}

// Ends the lease stage of applyGuestUpdate, called by the campaign's done() or directly in a cold
// bootstrap. The patching flag stays set until the receipt arrives. The lease is not given back
// here; recoveryTick releases a recorded one once its guards allow.
void HostGuestUpdates::applyLeaseAnswered(const std::string& nonce, const Status& granted) {
  if (!granted) {
    activity_->setPatchingGuest(false);
    answer({{"nonce", nonce}, {"state", "failed"}, {"error", granted.message()}}, guestResponse(),
           *memory_.reportedFolders);
    return;
  }
  std::weak_ptr<HostGuestUpdates> weak = weak_from_this();
  // The deadline is a point on the loop's uptime clock, not a duration, and not on the now() clock
  // that judges a request's expiry.
  vm_->runGuestPatch(
      context_->loop->uptime() + TavrinGuestPatchCommand::defaultDeadline,
      [weak, nonce](Result<Json> receipt) {
        auto self = weak.lock();
        if (!self) return;
        self->activity_->setPatchingGuest(false);
        auto& reported = *self->memory_.reportedFolders;
        if (receipt)
          answer({{"nonce", nonce}, {"state", "applied"}, {"receipt", *receipt}}, guestResponse(), reported);
        else
          answer({{"nonce", nonce},
                  {"state", "failed"},
                  {"error", "Guest migration failed; private updater.log retained"}},
                 guestResponse(), reported);
      });
}

// One lease request whose guest, if it has no leases, is admitted by the standard rule.
void HostGuestUpdates::leaseOrAdmission(const std::string& nonce, std::function<void(Status)> answered) {
  // If this object is gone when the guest turns out to have no leases, the caller still gets an
  // error and is not left waiting.
  std::weak_ptr<HostGuestUpdates> weak = weak_from_this();
  TavrinUpdate::maintenance(
      *context_->http, context_->loop, memory_.reportedFolders, nonce, false,
      [weak, answered] {
        if (auto self = weak.lock())
          self->admitStandardGuest(answered);
        else
          answered(Status::error(TavrinStandardAdmission::unknownText));
      },
      answered);
}

// The lease campaign before a guest patch, on the host's loop and HTTP client.
class HostGuestUpdates::PatchLease : public TavrinLeaseRetry::Campaign {
 public:
  PatchLease(std::shared_ptr<RunLoop> loop, std::weak_ptr<HostGuestUpdates> updates, std::string nonce)
      : Campaign(std::move(loop)), updates_(std::move(updates)), nonce_(std::move(nonce)) {}
  void lease(std::function<void(Status)> answered) override {
    if (auto self = updates_.lock())
      self->leaseOrAdmission(nonce_, std::move(answered));
    else
      answered(Status::error(TavrinStandardAdmission::unknownText));
  }
  void release(std::function<void()> completion) override {
    auto self = updates_.lock();
    if (!self) return completion();
    TavrinUpdate::maintenance(*self->context_->http, self->context_->loop, self->memory_.reportedFolders,
                              nonce_, true, nullptr, [completion](Status) { completion(); });
  }
  void after(double seconds, std::function<void()> fn) override {
    if (auto self = updates_.lock()) self->context_->loop->after(seconds, std::move(fn));
  }
  void engineStarting(std::function<void(bool)> callback) override {
    auto self = updates_.lock();
    if (!self) return callback(false);
    TavrinLeaseRetry::engineStarting(*self->context_->http, self->context_->loop,
                                     TavrinShared::localUXHealthURL(), std::move(callback));
  }
  void log(const std::string& line) override { tavrin::log(line); }
  void done(Status granted) override {
    if (auto self = updates_.lock()) self->applyLeaseAnswered(nonce_, granted);
  }

 private:
  // Weak, so a campaign waiting between attempts does not keep the host's update object alive.
  const std::weak_ptr<HostGuestUpdates> updates_;
  const std::string nonce_;
};

void HostGuestUpdates::prepareUpdate() {
  if (activity_->preparingUpdate()) return;
  auto host = host_.lock();
  if (!host) return;
  const Json request = TavrinUpdate::json(TavrinUpdate::request());
  auto busy = [&](const std::string& error) {
    if (auto nonce = text(request, "nonce"))
      answer({{"nonce", *nonce}, {"state", "busy"}, {"error", error}}, TavrinUpdate::response(),
             *memory_.reportedFolders);
  };
  if (host->osUpdateBusy()) return busy(HostBusy::osUpdateText);
  // Its clean stop would power the guest off in the middle of the patch, under the patch's lease.
  if (activity_->patchingGuest()) return busy(HostBusy::guestUpdateText);
  if (!GuestUpdateRequest::isCurrent(request, context_->bundle, context_->loop->now())) return;
  activity_->setPreparingUpdate(true);
  const std::string nonce = request["nonce"].get<std::string>();
  auto flag = request.find("maintenance");
  const bool maintenance = flag != request.end() && flag->is_boolean() && flag->get<bool>();

  std::weak_ptr<HostGuestUpdates> weak = weak_from_this();
  auto answered = [weak, nonce, maintenance](Status granted) {
    if (auto self = weak.lock()) self->prepareLeaseAnswered(nonce, maintenance, granted);
  };
  const State state = vm_->state();
  const bool noGuestToAsk = state == State::notInstalled || state == State::stopped || state == State::error;
  if (noGuestToAsk || TavrinShared::coldBootstrapToken(*memory_.payloads) || !host->loopbackHeld()) {
    answered(Status::OK());
    return;
  }
  // The first answer decides: no campaign before a stop.
  leaseOrAdmission(nonce, answered);
}

void HostGuestUpdates::applyGuestUpdate() {
  auto host = host_.lock();
  if (!host || activity_->guestUpdateBusy() || host->osUpdateBusy()) return;
  if (!TavrinShared::guestUpdatePayload(*memory_.payloads)) return;
  const Json command = TavrinUpdate::json(guestCommand());
  if (!GuestUpdateRequest::isCurrent(command, context_->bundle, context_->loop->now())) return;
  const std::string nonce = command["nonce"].get<std::string>();
  if (text(TavrinUpdate::json(guestResponse()), "nonce") == nonce) return;
  if (!host->loopbackHeld()) {
    answer({{"nonce", nonce}, {"state", "failed"}, {"error", TavrinLoopback::takenText}}, guestResponse(),
           *memory_.reportedFolders);
    return;
  }
  activity_->setPatchingGuest(true);

  if (TavrinShared::coldBootstrapToken(*memory_.payloads)) {
    applyLeaseAnswered(nonce, Status::OK());
    return;
  }
  TavrinLeaseRetry::acquire(std::make_shared<PatchLease>(context_->loop, weak_from_this(), nonce));
}

// Asks three questions in turn: the guest's work, its update status, then its health. A failed
// answer does not end the chain but is passed along, so the admission rule weighs all three. If
// the guest is unreachable from the start, work and status both carry "TavrinOS is not running."
// and only health is asked.
void HostGuestUpdates::admitStandardGuest(std::function<void(Status)> callback) {
  std::weak_ptr<HostGuestUpdates> weak = weak_from_this();
  auto decide = [callback](const Result<std::string>& work, const Result<std::string>& status,
                           const Result<std::string>& health) {
    Status admitted = TavrinStandardAdmission::admit(work, status, health);
    // Control characters are escaped so that a refusal's text cannot break up the log line.
    log("update admission (standard guest): " + escapeControls(admitted ? "quiet" : admitted.message()));
    callback(admitted);
  };
  // Captures the HTTP client and loop instead of this object, so the last question can finish
  // after the object is gone.
  auto askHealth = [decide, http = context_->http, loop = context_->loop](Result<std::string> work,
                                                                          Result<std::string> status) {
    HttpRequest request;
    request.url = TavrinShared::localUXHealthURL();
    request.timeout = 5;
    http->send(std::move(request), [decide, work, status, loop](HttpResponse response) {
      Result<std::string> health = Status::error("no health answer");
      // Only an HTTP 200 counts as health; anything else leaves the error set above.
      if (response.isHTTP() && response.status == 200) health = response.body;
      // The decision is posted to the loop, so the caller's callback runs there and not inside the
      // HTTP client's.
      loop->post([decide, work, status, health] { decide(work, status, health); });
    });
  };
  const Status unreachable = Status::error("TavrinOS is not running.");
  auto afterWork = [weak, callback, askHealth, unreachable](Result<std::string> work) {
    auto self = weak.lock();
    if (!self) {
      callback(Status::error(TavrinStandardAdmission::unknownText));
      return;
    }
    // Checked again because the guest may have stopped while the work question was pending.
    if (!guestReachable(*self->vm_)) {
      askHealth(work, unreachable);
      return;
    }
    self->vm_->control(std::string(GuestServices::Command::updateStatus), 40,
                       [askHealth, work](Result<std::string> status) { askHealth(work, status); });
  };
  if (!guestReachable(*vm_)) {
    afterWork(unreachable);
    return;
  }
  vm_->control(std::string(GuestServices::Command::work), 20, afterWork);
}

// Runs every three seconds and releases a recorded lease only when no update has a use for it: a
// busy guest update or a payload still present leaves the lease alone.
void HostGuestUpdates::recoveryTick() {
  auto host = host_.lock();
  if (!host || vm_->state() != State::running) return;
  if (!host->loopbackHeld()) return;
  if (activity_->guestUpdateBusy()) return;
  if (leaseReleaseInFlight_) return;
  if (TavrinShared::guestUpdatePayload(*memory_.payloads)) return;
  auto token = TavrinUpdate::recordedMaintenanceToken();
  if (!token) return;
  // Set before the request, so an answer that came at once would not be overwritten. Any answer
  // clears it, and a lease still recorded after a failed release is tried again on a later tick.
  leaseReleaseInFlight_ = true;
  std::weak_ptr<HostGuestUpdates> weak = weak_from_this();
  TavrinUpdate::maintenance(*context_->http, context_->loop, memory_.reportedFolders, *token, true, nullptr,
                            [weak](Status) {
                              if (auto self = weak.lock()) self->leaseReleaseInFlight_ = false;
                            });
}

}  // namespace tavrin
