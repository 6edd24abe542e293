// The release manifest decoder and the metadata check on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "guestupdate/TavrinRelease.h"
#include "guestupdate/TavrinUpdate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = tavrin::TavrinRelease::decode(std::string(reinterpret_cast<const char*>(data), size));
  if (r) (void)r->validateMetadata();
  return 0;
}
