#include "bring/TavrinBringFromMacHost.h"

#include "basics/FilesFolder.h"
#include "basics/TavrinShared.h"
#include "platform/Xdg.h"

namespace tavrin::TavrinBringFromMacHost {

namespace fs = std::filesystem;

std::shared_ptr<TavrinBringJob> job() {
  static std::shared_ptr<TavrinBringJob> theJob = TavrinBringJob::make(
      Xdg::home(), TavrinShared::supportDir() / "bring-from-mac", []() -> std::optional<fs::path> {
        auto shared = TavrinShared::activeSharedFolder();
        if (!shared) return std::nullopt;
        return *shared / "Inbox";
      });
  return theJob;
}

std::string reply(const std::string& line) {
  return job()->reply(line);
}

}  // namespace tavrin::TavrinBringFromMacHost
