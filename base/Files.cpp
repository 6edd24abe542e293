/*
 * Replaces, syncs and reads files through descriptors that UniqueFd closes on every return. Failed
 * system calls become a Status built from errno, so cleanup has to preserve errno until fail has
 * read it. Writing goes to a temporary name first and reaches the real path only by rename.
 */
#include "base/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>

#include "base/UniqueFd.h"

namespace tavrin::Files {

namespace fs = std::filesystem;

namespace {
// In the words std::system_error would use: "<what>: <strerror>".
Status fail(const std::string& what) {
  // Taken first, since building the message may itself change errno.
  int e = errno;
  return Status::error(std::system_error(e, std::generic_category(), what).what(), e);
}
}  // namespace

Status writeAtomically(const fs::path& path, const std::string& data, mode_t mode) {
  // One engine per thread: no state shared between callers, and no lock.
  static thread_local std::mt19937_64 rng(std::random_device{}());
  fs::path tmp =
      path.parent_path() / ("." + path.filename().string() + ".tmp" + std::to_string(rng() % 1000000000));
  // O_EXCL makes a name already in use fail with EEXIST instead of overwriting another writer's
  // temporary file.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return fail(tmp.string());
  // The umask can strip bits from open's mode, so fchmod sets it exactly. The fsync has to precede
  // the rename, or a power loss could leave the new name on incomplete data.
  if (!writeAll(fd.get(), data) || ::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) {
    // Closing and unlinking may overwrite errno, so the first failure's value is put back for
    // fail.
    int e = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    errno = e;
    return fail(tmp.string());
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    return fail(path.string());
  }
  return Status::OK();
}

Status writeDurably(const fs::path& path, const std::string& data, mode_t mode) {
  if (Status written = writeAtomically(path, data, mode); !written) return written;
  // A bare name such as "state.json" has an empty parent, hence ".". When this step fails the new
  // file is already in place; only its durability is unconfirmed.
  if (!syncFolder(path.parent_path().empty() ? fs::path(".") : path.parent_path()))
    return fail(path.parent_path().string());
  return Status::OK();
}

bool syncFolder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0;
}

Result<std::string> readWhole(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(path.string());
  std::string out;
  if (!readAll(fd.get(), out)) return fail(path.string());
  return out;
}

Result<std::string> readSmall(const fs::path& path, size_t limit) {
  // Without O_NONBLOCK a FIFO in the file's place would hold the caller until a writer comes.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail(path.string());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(path.string());
  if (!S_ISREG(st.st_mode)) {
    return Status::error(path.string() + ": not a regular file", EINVAL);
  }
  auto tooLarge = [&] {
    return Status::error(path.string() + ": larger than " + std::to_string(limit) + " bytes", EFBIG);
  };
  if (static_cast<uintmax_t>(st.st_size) > limit) return tooLarge();
  // It may grow between the check and the read: never more than limit + 1 bytes.
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size) + 1);
  char buf[65536];
  while (out.size() <= limit) {
    // Asking for one byte past the limit is what reveals growth: with a limit of 10, an eleventh
    // byte ends the loop and the file is refused. An interrupted read is tried again.
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit + 1 - out.size()));
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return fail(path.string());
    }
  }
  if (out.size() > limit) return tooLarge();
  return out;
}

}  // namespace tavrin::Files
