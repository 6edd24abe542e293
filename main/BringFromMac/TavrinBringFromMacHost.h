#pragma once
// The host's side of "bring-" requests that the guest sends on the host link.
#include <string>

namespace tavrin::TavrinBringFromMacHost {

// The one-line compact JSON reply (without line feed) to one "bring-…" request line.
// Safe from any thread; may block while it reads the file system.
std::string reply(const std::string& line);

}  // namespace tavrin::TavrinBringFromMacHost
