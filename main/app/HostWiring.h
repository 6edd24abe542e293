#pragma once
// Where one subsystem reaches another: wired here at launch, so that no subsystem
// includes a sibling.
#include <filesystem>
#include <memory>

#include "platform/WorkQueue.h"
#include "vm/GuestRequests.h"

namespace tavrin {

class OSUpdates;
class VMController;

namespace HostWiring {

// The guest's "bring-" requests go to a bring job of this home and support folder; all but
// "bring-status" are logged.
GuestRequests::Handlers guestRequestHandlers(const std::filesystem::path& home,
                                             const std::filesystem::path& supportDir,
                                             std::shared_ptr<WorkQueues> queues);
// The controller's links to the guest update files and the bring job.
void wireController(VMController& vm);
// The updater's view of an open guest update.
void wireOSUpdates(OSUpdates& updates);

}  // namespace HostWiring
}  // namespace tavrin
