/*
 * Finds the application bundle that encloses this one and starts programs that run independently
 * of this process. openApplication() resolves a bundle's executable and passes it to
 * spawnDetached(), which reports whether the launch succeeded, not how the program fares later.
 */
#include "platform/AppLauncher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/Bundle.h"

extern char** environ;

namespace tavrin::AppLauncher {

namespace fs = std::filesystem;

std::optional<fs::path> urlForApplication(const std::string& bundleID) {
  auto bundle = Bundle::mainBundlePath();
  if (!bundle) return std::nullopt;
  // <App>.app/Contents/Library/LoginItems/<Host>.app
  for (fs::path p = bundle->parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (p.extension() != ".app") continue;
    if (Bundle::infoValueOf(p, "CFBundleIdentifier") == bundleID) return p;
  }
  return std::nullopt;
}

bool spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::vector<char*> args;
  // The pointers borrow from argv, which must stay unchanged until the spawn returns.
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // posix_spawn with a new session: the child outlives us and gets no terminal signals.
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The mask and default sets below take effect only with these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Ignored signals would otherwise stay ignored across exec, just as a blocked mask would be
  // inherited.
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = 0;
  // A bare name such as "sh" is searched in PATH; one with a slash is used as a path.
  int rc = argv[0].find('/') == std::string::npos
               ? posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ)
               : posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  // Reaped in the background so it leaves no zombie behind.
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait, so it is retried.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

bool openApplication(const fs::path& bundle) {
  std::string exe = Bundle::infoValueOf(bundle, "CFBundleExecutable").value_or("");
  // A slash could lead out of the MacOS folder, so such a name gets the same fallback as a missing
  // one.
  if (exe.empty() || exe.find('/') != std::string::npos) exe = "Tavrin";
  fs::path path = bundle / "Contents" / "MacOS" / exe;
  if (::access(path.c_str(), X_OK) != 0) return false;
  return spawnDetached({path.string()});
}

}  // namespace tavrin::AppLauncher
