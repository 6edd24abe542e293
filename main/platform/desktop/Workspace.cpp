#include "platform/desktop/Workspace.h"

#include <cerrno>

#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Process.h"

namespace tavrin::Workspace {

namespace {

Status xdgOpen(RunLoop& loop, const std::string& target, const std::function<void()>& failed,
               Process::Environment environment) {
  // A target that looks like an option would be read as one.
  if (target.empty() || target[0] == '-') {
    failed();
    return Status::error("xdg-open: not a URL or a path: \"" + target + "\"", EINVAL);
  }
  Process::Options options;
  options.argv = {"xdg-open", target};
  options.environment = std::move(environment);
  auto launched = Process::launch(Process::forTheUser(std::move(options), true));
  if (!launched) {
    failed();
    return launched.status();
  }
  // Some handlers stay in the foreground for as long as the browser runs.
  auto child = std::make_shared<Process::Child>(std::move(*launched));
  loop.watchProcessEnd(child->pid(), child->pidfd(), [child, failed] {
    if (!child->wait().success()) failed();
  });
  return Status::OK();
}

}  // namespace

Status open(const std::shared_ptr<RunLoop>& mainLoop, const std::string& target, std::function<void()> failed,
            Process::Environment environment) {
  std::weak_ptr<RunLoop> loop = mainLoop;
  return xdgOpen(
      *mainLoop, target,
      [loop, failed = std::move(failed)] {
        if (!failed) return;
        if (auto l = loop.lock()) l->post(failed);
      },
      std::move(environment));
}

}  // namespace tavrin::Workspace
