/*
 * Creates the bring job with its default services, its working folder under the support folder,
 * and an inbox callback that looks up the active shared folder anew on each call.
 */
#include "bring/TavrinBringFromMacHost.h"

#include "basics/FilesFolder.h"

namespace tavrin::TavrinBringFromMacHost {

namespace fs = std::filesystem;

std::shared_ptr<TavrinBringJob> makeJob(const fs::path& home, const fs::path& supportDir,
                                        std::shared_ptr<WorkQueues> queues) {
  return TavrinBringJob::make(
      home, supportDir / "bring-from-mac",
      []() -> std::optional<fs::path> {
        auto shared = TavrinShared::activeSharedFolder();
        if (!shared) return std::nullopt;
        return *shared / "Inbox";
      },
      std::move(queues));
}

}  // namespace tavrin::TavrinBringFromMacHost
