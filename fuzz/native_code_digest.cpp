// The native-code digest over arbitrary bytes: it must fail with a text, never read
// outside the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "guestupdate/TavrinUpdate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    tavrin::TavrinUpdate::nativeCodeDigest(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const tavrin::TavrinError&) {
  }
  return 0;
}
