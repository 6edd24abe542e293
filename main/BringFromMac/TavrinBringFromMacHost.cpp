#include "BringFromMac/TavrinBringFromMacHost.h"

namespace tavrin::TavrinBringFromMacHost {

// Until the bring job exists every request is unknown.
std::string reply(const std::string&) {
  return R"({"error":"unknown","ok":false})";
}

}  // namespace tavrin::TavrinBringFromMacHost
