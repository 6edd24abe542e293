#pragma once
// Where one subsystem reaches another: wired here at launch, so that no subsystem
// includes a sibling.
// Made on the main loop at launch; the links are called there, guestUpdatePayload also on a worker.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/GuestUpdateMemory.h"
#include "bridge/Pipe2.h"
#include "osupdates/OSUpdates.h"
#include "platform/Context.h"
#include "platform/dispatch/WorkQueue.h"
#include "vm/GuestRequests.h"
#include "vm/VMController.h"

namespace tavrin::HostWiring {

// The guest's "bring-" requests go to a bring job of this home and support folder; all but
// "bring-status" are logged.
GuestRequests::Handlers guestRequestHandlers(const std::filesystem::path& home,
                                             const std::filesystem::path& supportDir,
                                             std::shared_ptr<WorkQueues> queues);

// The controller's links to the bridges, the guest update files and the main app's records.
class ControllerLinks : public VMController::Links {
 public:
  // connections: the table of live connections of the bridges this controller's host makes;
  // memory: what that host remembers of the guest update files.
  explicit ControllerLinks(
      std::shared_ptr<BridgedConnections> connections = std::make_shared<BridgedConnections>(),
      GuestUpdateMemory memory = {})
      : connections_(std::move(connections)), memory_(std::move(memory)) {}
  void cutBridgedConnections() override;
  std::optional<std::string> coldBootstrapToken() override;
  std::optional<std::filesystem::path> guestUpdatePayload() override;
  bool guestUpdatePayloadNeedsDigest() override;
  void recordStopFailure(const std::string& error) override;
  const GuestUpdateMemory& memory() const { return memory_; }

 private:
  const std::shared_ptr<BridgedConnections> connections_;
  const GuestUpdateMemory memory_;
};

// A controller with these links (or links built on them) and the guest's bring requests.
std::shared_ptr<VMController> makeController(
    std::shared_ptr<const Context> context,
    std::shared_ptr<ControllerLinks> links = std::make_shared<ControllerLinks>());

// A guest update (payload, cold transaction or open journal) is under way.
bool guestUpgradeOpen(TavrinShared::GuestPayloadMemo& payloads);

// The updater's view of an open guest update.
class UpdatesLinks : public OSUpdates::Host {
 public:
  explicit UpdatesLinks(GuestUpdateMemory memory = {}) : memory_(std::move(memory)) {}
  bool upgradeOpen() const override { return guestUpgradeOpen(*memory_.payloads); }

 private:
  const GuestUpdateMemory memory_;
};

}  // namespace tavrin::HostWiring
