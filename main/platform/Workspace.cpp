#include "platform/Workspace.h"

#include <mutex>

#include "platform/Process.h"

namespace tavrin::Workspace {

namespace {

std::mutex openerMutex;
std::function<bool(const std::string&)> customOpener;

bool xdgOpen(const std::string& target) {
  // A target that looks like an option would be read as one.
  if (target.empty() || target[0] == '-') return false;
  Process::Options options;
  options.argv = {"xdg-open", target};
  // Some handlers stay in the foreground for as long as the browser runs: never our zombie.
  options.detach = Process::Detach::doubleFork;
  return static_cast<bool>(Process::launch(options));
}

}  // namespace

bool open(const std::string& target) {
  std::function<bool(const std::string&)> opener;
  {
    std::lock_guard<std::mutex> guard(openerMutex);
    opener = customOpener;
  }
  return opener ? opener(target) : xdgOpen(target);
}

void setOpener(std::function<bool(const std::string& target)> opener) {
  std::lock_guard<std::mutex> guard(openerMutex);
  customOpener = std::move(opener);
}

}  // namespace tavrin::Workspace
