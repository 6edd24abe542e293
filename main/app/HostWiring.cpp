/*
 * Connects the machine controller to the guest update files, the bridges' connection table and the
 * bring job. makeController builds the controller around its links, then registers the handler for
 * the guest's bring requests. ControllerLinks forwards the controller's calls to the update
 * helpers along with the memory it was given. guestUpgradeOpen joins payload, cold transaction and
 * journal into one yes or no.
 */
#include "app/HostWiring.h"

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "basics/Log.h"
#include "basics/TavrinShared.h"
#include "bring/TavrinBringFromMacHost.h"
#include "guestupdate/GuestPayload.h"
#include "guestupdate/TavrinUpdate.h"
#include "osupdates/OSUpdates.h"
#include "platform/files/Xdg.h"
#include "vm/VMController.h"

namespace tavrin::HostWiring {

namespace {

// The update response the main app waits for, carrying the request's nonce unchanged.
void writeStopFailureResponse(const std::string& error, UpdateFiles::ReportedFolders& reported) {
  auto request = TavrinUpdate::json(TavrinUpdate::request());
  // The nonce is copied as a JSON value, so its type survives too. A request without one is still
  // answered.
  nlohmann::json nonce = "";
  if (auto it = request.find("nonce"); it != request.end()) nonce = *it;
  if (Status written = TavrinUpdate::write({{"nonce", nonce}, {"state", "failed"}, {"error", error}},
                                           TavrinUpdate::response(), reported);
      !written)
    log("could not write the update response: " + written.message());
}

}  // namespace

GuestRequests::Handlers guestRequestHandlers(const std::filesystem::path& home,
                                             const std::filesystem::path& supportDir,
                                             std::shared_ptr<WorkQueues> queues) {
  GuestRequests::Handlers handlers;
  // The handler owns the one job that all "bring-" lines reach, so the job lives as long as the
  // handlers do.
  handlers.add("bring-", [job = TavrinBringFromMacHost::makeJob(home, supportDir, std::move(queues))](
                             const std::string& line) {
    if (line.rfind("bring-status", 0) != 0)
      log("bring from Mac: " + escapeControls(GuestRequests::prefixCharacters(line, 40)));
    return job->reply(line);
  });
  return handlers;
}

void ControllerLinks::cutBridgedConnections() {
  // Reaches only bridges that were given this same table; the constructor's default makes a new
  // one.
  connections_->dropAll();
}

std::optional<std::string> ControllerLinks::coldBootstrapToken() {
  return TavrinShared::coldBootstrapToken(*memory_.payloads);
}

std::optional<std::filesystem::path> ControllerLinks::guestUpdatePayload() {
  return TavrinShared::guestUpdatePayload(*memory_.payloads);
}

bool ControllerLinks::guestUpdatePayloadNeedsDigest() {
  return TavrinShared::guestUpdatePayloadNeedsDigest(*memory_.payloads);
}

void ControllerLinks::recordStopFailure(const std::string& error) {
  writeStopFailureResponse(error, *memory_.reportedFolders);
}

std::shared_ptr<VMController> makeController(std::shared_ptr<const Context> context,
                                             std::shared_ptr<ControllerLinks> links) {
  auto vm = std::make_shared<VMController>(std::move(context), std::move(links));
  // Registered after construction because context has been moved into the controller, and the work
  // queues are read back from there.
  vm->setGuestRequestHandlers(
      guestRequestHandlers(Xdg::home(), TavrinShared::supportDir(), vm->context()->work));
  return vm;
}

bool guestUpgradeOpen(TavrinShared::GuestPayloadMemo& payloads) {
  if (TavrinShared::coldBootstrapToken(payloads) || TavrinShared::guestUpdatePayload(payloads)) return true;
  // The phases that end an update. A phase not listed here counts as open, so a new final phase
  // must be added or the update would seem to run on.
  static const std::set<std::string> closed{"guest-activated", "guest-rolled-back", "install-failed",
                                            "native-activated"};
  const nlohmann::json tx = TavrinUpdate::json(TavrinUpdate::journal());
  const auto phase = tx.find("phase");
  // A journal without a phase, or with one that is not a string, counts as no open update.
  return phase != tx.end() && phase->is_string() && !closed.count(phase->get<std::string>());
}

}  // namespace tavrin::HostWiring
