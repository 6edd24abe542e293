// The maintenance lease journal a crash may leave behind, as the host reads it to release
// a lease a later run still holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FuzzSupport.h"
#include "maintenance/Maintenance.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::home();
  fuzz::writeFile(TavrinUpdate::maintenanceJournal(), fuzz::text(data, size));
  auto token = TavrinUpdate::recordedMaintenanceToken();
  // A token read is a text of the file, never more than it holds.
  if (token && token->size() > size) std::abort();
  return 0;
}
