#include "platform/Workspace.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/RunLoop.h"

extern char** environ;

namespace tavrin::Workspace {

namespace {

std::mutex openerMutex;
std::function<bool(const std::string&)> customOpener;

bool xdgOpen(const std::string& target, const std::function<void()>& failed) {
  // A target that looks like an option would be read as one.
  if (target.empty() || target[0] == '-') {
    failed();
    return false;
  }
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    failed();
    return false;
  }
  // Some handlers stay in the foreground for as long as the browser runs.
  std::thread([pid, failed] {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed();
  }).detach();
  return true;
}

}  // namespace

bool open(const std::string& target, std::function<void()> failed) {
  std::function<bool(const std::string&)> opener;
  {
    std::lock_guard<std::mutex> guard(openerMutex);
    opener = customOpener;
  }
  std::weak_ptr<RunLoop> loop = mainLoopPtr();
  auto report = [loop, failed = std::move(failed)] {
    if (!failed) return;
    if (auto l = loop.lock()) l->post(failed);
  };
  if (!opener) return xdgOpen(target, report);
  bool opened = opener(target);
  if (!opened) report();
  return opened;
}

void setOpener(std::function<bool(const std::string& target)> opener) {
  std::lock_guard<std::mutex> guard(openerMutex);
  customOpener = std::move(opener);
}

}  // namespace tavrin::Workspace
