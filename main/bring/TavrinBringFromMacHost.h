#pragma once
// The host's side of "bring-" requests that the guest sends on the host link.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bring/TavrinBringJob.h"

namespace tavrin::TavrinBringFromMacHost {

// The one process-wide job, made on first use: home = the user's home folder,
// work = supportDir/bring-from-mac as it is then; the inbox is asked on every request.
std::shared_ptr<TavrinBringJob> job();

// The one-line compact JSON reply (without line feed) to one "bring-…" request line.
// Safe from any thread; may block while it reads the file system.
std::string reply(const std::string& line);

}  // namespace tavrin::TavrinBringFromMacHost
