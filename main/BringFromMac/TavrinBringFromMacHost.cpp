/*
 * Passes request lines to one job, made on first use and kept until the process ends. The job
 * finds its inbox through a callback that asks for the current source whenever it is called, so a
 * source set later with setActiveSharedFolder also reaches a job that already exists.
 */
#include "BringFromMac/TavrinBringFromMacHost.h"

#include <mutex>

#include "basics/FilesFolder.h"
#include "basics/TavrinShared.h"
#include "platform/Xdg.h"

namespace tavrin::TavrinBringFromMacHost {

namespace fs = std::filesystem;

namespace {

std::mutex& sharedFolderLock() {
  static std::mutex m;
  return m;
}

SharedFolder& sharedFolderSource() {
  static SharedFolder source = [] { return TavrinShared::activeSharedFolder(); };
  return source;
}

}  // namespace

void setActiveSharedFolder(SharedFolder source) {
  std::lock_guard<std::mutex> guard(sharedFolderLock());
  sharedFolderSource() = std::move(source);
}

std::optional<fs::path> activeSharedFolder() {
  SharedFolder source;
  {
    std::lock_guard<std::mutex> guard(sharedFolderLock());
    // Copied under the lock but called outside it: a slow source holds up nobody, and one that
    // sets a new source does not deadlock.
    source = sharedFolderSource();
  }
  return source ? source() : std::nullopt;
}

std::shared_ptr<TavrinBringJob> job() {
  static std::shared_ptr<TavrinBringJob> theJob = TavrinBringJob::make(
      Xdg::home(), TavrinShared::supportDir() / "bring-from-mac", []() -> std::optional<fs::path> {
        auto shared = activeSharedFolder();
        if (!shared) return std::nullopt;
        return *shared / "Inbox";
      });
  return theJob;
}

std::string reply(const std::string& line) {
  return job()->reply(line);
}

}  // namespace tavrin::TavrinBringFromMacHost
