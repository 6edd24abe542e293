/*
 * Tries the environment's folder first and falls through to one under /tmp on any mismatch, so
 * only the fallback can return an error.
 */
#include "protocol/RuntimeFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tavrin {

namespace fs = std::filesystem;

Result<fs::path> runtimeFolder() {
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && v[0] == '/') {
    struct stat st {};
    if (::stat(v, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid()) return fs::path(v);
  }
  fs::path dir = fs::path("/tmp") / ("tavrin-runtime-" + std::to_string(getuid()));
  // EEXIST is the normal case after the first call; the checks below then decide.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    const int error = errno;
    return Status::error("cannot create " + dir.string() + ": " + std::strerror(error), error);
  }
  // lstat does not follow a symlink, so a link under this name fails S_ISDIR.
  struct stat st {};
  // Another user could have made this name first: only our own private folder will do.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 077) != 0)
    return Status::error(dir.string() + " is not a private folder of this user", EACCES);
  return dir;
}

}  // namespace tavrin
