/*
 * Resolves the user's base folders from the environment, with fallbacks under the home folder. The
 * runtime folder is held to more: it must exist and belong to this user, or a private one under
 * /tmp takes its place.
 */
#include "platform/Xdg.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tavrin::Xdg {

namespace fs = std::filesystem;

namespace {
fs::path fromEnv(const char* name, const fs::path& fallback) {
  const char* v = std::getenv(name);
  // Relative values are invalid by the base-directory rules and are ignored.
  if (v && v[0] == '/') return fs::path(v);
  return fallback;
}
}  // namespace

// HOME counts when it is absolute; next comes the password database, then the root folder.
fs::path home() {
  const char* h = std::getenv("HOME");
  if (h && h[0] == '/') return fs::path(h);
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  return fs::path("/");
}

fs::path dataHome() {
  // With XDG_DATA_HOME unset and HOME=/home/u this gives /home/u/.local/share.
  return fromEnv("XDG_DATA_HOME", home() / ".local/share");
}
fs::path configHome() {
  return fromEnv("XDG_CONFIG_HOME", home() / ".config");
}
fs::path cacheHome() {
  return fromEnv("XDG_CACHE_HOME", home() / ".cache");
}
fs::path stateHome() {
  return fromEnv("XDG_STATE_HOME", home() / ".local/state");
}

fs::path runtimeDir() {
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && v[0] == '/') {
    struct stat st {};
    if (::stat(v, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid()) return fs::path(v);
  }
  fs::path dir = fs::path("/tmp") / ("tavrin-runtime-" + std::to_string(getuid()));
  // An existing name is accepted here because the checks below decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot create " + dir.string() + ": " + std::strerror(errno));
  // lstat does not follow links, so a symbolic link is refused even if it leads to a good folder.
  // Mode 0750 leaves 050 after the mask and is refused too.
  struct stat st {};
  // Another user could have made this name first: only our own private folder will do.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 077) != 0)
    throw std::runtime_error(dir.string() + " is not a private folder of this user");
  return dir;
}

}  // namespace tavrin::Xdg
