// The native-code digest over arbitrary bytes: it must fail with a text, never read
// outside the input, and never throw.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "guestupdate/TavrinUpdate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto digest =
      tavrin::TavrinUpdate::nativeCodeDigest(std::string(reinterpret_cast<const char*>(data), size));
  if (!digest && digest.message().empty()) std::abort();
  return 0;
}
