/*
 * Works out the user's base folders from the environment on each call, falling back to fixed
 * places under the home folder. The four base folders are only named here, neither created nor
 * checked.
 */
#include "platform/files/Xdg.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "protocol/RuntimeFolder.h"

namespace tavrin::Xdg {

namespace fs = std::filesystem;

namespace {
// An unset or empty variable takes the fallback too.
fs::path fromEnv(const char* name, const fs::path& fallback) {
  const char* v = std::getenv(name);
  // Relative values are invalid by the base-directory rules and are ignored.
  if (v && v[0] == '/') return fs::path(v);
  return fallback;
}
}  // namespace

fs::path home() {
  const char* h = std::getenv("HOME");
  if (h && h[0] == '/') return fs::path(h);
  // Without an absolute HOME, the password database's entry for the real user ID decides.
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  return fs::path("/");
}

fs::path dataHome() {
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

Result<fs::path> runtimeDir() {
  return runtimeFolder();
}

}  // namespace tavrin::Xdg
