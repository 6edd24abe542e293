/*
 * Copies, flushes and replaces image files through direct system calls, turning a failing errno
 * into a Status. Both copy methods create their output exclusively with mode 0600, sync its data,
 * and sync the folder last, since a new name is durable only once its folder is. The object holds
 * no state, so calls share nothing but the file system.
 */
#include "platform/files/DiskCopy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/Files.h"
#include "base/UniqueFd.h"
#include "protocol/SparseCopy.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

fs::path folderOf(const fs::path& p) {
  return p.has_parent_path() ? p.parent_path() : fs::path(".");
}

// A failure must not carry code 0, so the fallback steps in where errno was left unset.
Status errnoOr(int fallback) {
  return diskCopyFailure(errno != 0 ? errno : fallback);
}

Status lastError() {
  return diskCopyFailure(errno);
}

class RealDiskCopy : public DiskCopy {
 public:
  Status flush(const fs::path& file) override {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return lastError();
    return ::fsync(fd.get()) == 0 ? Status::OK() : lastError();
  }

  Status clone(const fs::path& from, const fs::path& to) override {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return lastError();
    // O_EXCL makes an existing target fail with EEXIST here, before the unlink below could touch
    // it.
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out) return lastError();
    if (::ioctl(out.get(), FICLONE, in.get()) != 0 || ::fsync(out.get()) != 0) {
      // Taken before unlink, which may overwrite errno.
      Status error = errnoOr(EIO);
      ::unlink(to.c_str());
      return error;
    }
    return Files::syncFolder(folderOf(to)) ? Status::OK() : errnoOr(EIO);
  }

  Status fullCopy(const fs::path& from, const fs::path& to) override {
    fs::path partial = partialCopyName(to);
    ::unlink(partial.c_str());
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return lastError();
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return lastError();
    UniqueFd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out) return lastError();
    int error = 0;
    // Sets the full length first, so a hole at the end, which no data write reaches, still counts
    // in the size.
    if (::ftruncate(out.get(), st.st_size) != 0) error = errno;
    if (!error) error = SparseCopy::copyData(in.get(), out.get(), st.st_size).code();
    if (!error && ::fsync(out.get()) != 0) error = errno;
    if (!error && ::rename(partial.c_str(), to.c_str()) != 0) error = errno;
    if (error) {
      ::unlink(partial.c_str());
      return diskCopyFailure(error);
    }
    return Files::syncFolder(folderOf(to)) ? Status::OK() : errnoOr(EIO);
  }

  Status replace(const fs::path& from, const fs::path& to, const fs::path& keepOld) override {
    if (!keepOld.empty()) {
      ::unlink(keepOld.c_str());
      // Best effort: without the old name kept, the replacement still goes ahead.
      (void)!::link(to.c_str(), keepOld.c_str());
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return lastError();
    // The rename is done: a folder that cannot be synced does not undo it.
    Files::syncFolder(folderOf(to));
    // A move between folders changes both, so the source folder needs its own sync.
    if (folderOf(from) != folderOf(to)) Files::syncFolder(folderOf(from));
    return Status::OK();
  }

  Result<int64_t> allocatedBytes(const fs::path& file) override {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return lastError();
    // st_blocks counts 512-byte units whatever the file system's block size: 8 blocks are 4096
    // bytes.
    return static_cast<int64_t>(st.st_blocks) * 512;
  }
};

}  // namespace

std::shared_ptr<DiskCopy> realDiskCopy() {
  return std::make_shared<RealDiskCopy>();
}

Status diskCopyFailure(int error) {
  return Status::error(std::strerror(error), error);
}

fs::path partialCopyName(const fs::path& to) {
  // `/d/disk.img` gives `/d/.disk.img.partial`: the same folder, so the later rename stays on one
  // file system.
  return folderOf(to) / ("." + to.filename().string() + ".partial");
}

}  // namespace tavrin
