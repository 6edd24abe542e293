#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "platform/UniqueFd.h"

namespace tavrin::Files {

namespace fs = std::filesystem;

namespace {
[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}
}  // namespace

void writeAtomically(const fs::path& path, const std::string& data, mode_t mode) {
  // One engine per thread: no state shared between callers, and no lock.
  static thread_local std::mt19937_64 rng(std::random_device{}());
  fs::path tmp =
      path.parent_path() / ("." + path.filename().string() + ".tmp" + std::to_string(rng() % 1000000000));
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) fail(tmp.string());
  if (!writeAll(fd.get(), data) || ::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) {
    int e = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    errno = e;
    fail(tmp.string());
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    fail(path.string());
  }
}

void writeDurably(const fs::path& path, const std::string& data, mode_t mode) {
  writeAtomically(path, data, mode);
  if (!syncFolder(path.parent_path().empty() ? fs::path(".") : path.parent_path()))
    fail(path.parent_path().string());
}

bool syncFolder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0;
}

std::optional<std::string> read(const fs::path& path) {
  try {
    return readOrThrow(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::string readOrThrow(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) fail(path.string());
  std::string out;
  if (!readAll(fd.get(), out)) fail(path.string());
  return out;
}

}  // namespace tavrin::Files
