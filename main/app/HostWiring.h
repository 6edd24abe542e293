#pragma once
// Where one subsystem reaches another: wired here at launch, so that no subsystem
// includes a sibling.
#include "vm/GuestRequests.h"

namespace tavrin {

class VMController;

namespace HostWiring {

// The guest's "bring-" requests go to the bring job; all but "bring-status" are logged.
GuestRequests::Handlers guestRequestHandlers();
// The controller's links to the bridges, the guest update files and the bring job.
void wireController(VMController& vm);

}  // namespace HostWiring
}  // namespace tavrin
