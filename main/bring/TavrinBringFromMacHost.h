#pragma once
// The host's side of "bring-" requests that the guest sends on the host link.
// Any thread: the replies are made on guest link workers.
#include <filesystem>
#include <memory>

#include "bring/TavrinBringJob.h"

namespace tavrin::TavrinBringFromMacHost {

// The host's job: home = the user's home folder, work = <support folder>/bring-from-mac; the
// inbox is asked on every request. Its reply to a "bring-…" line is safe from any thread.
std::shared_ptr<TavrinBringJob> makeJob(const std::filesystem::path& home,
                                        const std::filesystem::path& supportDir,
                                        std::shared_ptr<WorkQueues> queues);

}  // namespace tavrin::TavrinBringFromMacHost
