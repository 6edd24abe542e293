// One request the guest sends on the host link, as the host answers it: UTF-8 and trim,
// "open-url" with its link check, and the "bring-" requests of the wired handlers (with
// no shared folder, so nothing is scanned or packed).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "app/HostWiring.h"
#include "basics/TavrinShared.h"
#include "platform/dispatch/WorkQueue.h"
#include "platform/files/Xdg.h"
#include "vm/GuestRequests.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const GuestRequests::Handlers handlers = [] {
    fuzz::home();  // a fresh home names no files folder
    return HostWiring::guestRequestHandlers(Xdg::home(), TavrinShared::supportDir(),
                                            std::make_shared<WorkQueues>());
  }();
  std::string opened;
  const std::string bytes = fuzz::text(data, size);
  const std::string answer = GuestRequests::reply(
      bytes,
      [&](const std::string& url) {
        opened = url;
        return true;
      },
      handlers);
  // One line back, always; a link is opened only with the "opened" answer.
  if (answer.empty() || answer.back() != '\n' || answer.find('\n') != answer.size() - 1) std::abort();
  if (!opened.empty() && answer != GuestRequests::opened) std::abort();
  if (answer == GuestRequests::opened && !GuestRequests::openableHost(opened)) std::abort();
  return 0;
}
