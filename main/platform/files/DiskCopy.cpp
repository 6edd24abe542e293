#include "platform/files/DiskCopy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/UniqueFd.h"
#include "platform/files/Files.h"
#include "protocol/SparseCopy.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

fs::path folderOf(const fs::path& p) {
  return p.has_parent_path() ? p.parent_path() : fs::path(".");
}

int errnoOr(int fallback) {
  return errno != 0 ? errno : fallback;
}

class RealDiskCopy : public DiskCopy {
 public:
  int flush(const fs::path& file) override {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno;
    return ::fsync(fd.get()) == 0 ? 0 : errno;
  }

  int clone(const fs::path& from, const fs::path& to) override {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return errno;
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out) return errno;
    int error = 0;
    if (::ioctl(out.get(), FICLONE, in.get()) != 0 || ::fsync(out.get()) != 0) error = errnoOr(EIO);
    if (error) {
      ::unlink(to.c_str());
      return error;
    }
    return Files::syncFolder(folderOf(to)) ? 0 : errnoOr(EIO);
  }

  int fullCopy(const fs::path& from, const fs::path& to) override {
    fs::path partial = partialCopyName(to);
    ::unlink(partial.c_str());
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return errno;
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return errno;
    UniqueFd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out) return errno;
    int error = 0;
    if (::ftruncate(out.get(), st.st_size) != 0) error = errno;
    if (!error) error = SparseCopy::copyData(in.get(), out.get(), st.st_size);
    if (!error && ::fsync(out.get()) != 0) error = errno;
    if (!error && ::rename(partial.c_str(), to.c_str()) != 0) error = errno;
    if (error) {
      ::unlink(partial.c_str());
      return error;
    }
    return Files::syncFolder(folderOf(to)) ? 0 : errnoOr(EIO);
  }

  int replace(const fs::path& from, const fs::path& to, const fs::path& keepOld) override {
    if (!keepOld.empty()) {
      ::unlink(keepOld.c_str());
      // Best effort: without the old name kept, the replacement still goes ahead.
      (void)!::link(to.c_str(), keepOld.c_str());
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return errno;
    // The rename is done: a folder that cannot be synced does not undo it.
    Files::syncFolder(folderOf(to));
    if (folderOf(from) != folderOf(to)) Files::syncFolder(folderOf(from));
    return 0;
  }

  std::optional<int64_t> allocatedBytes(const fs::path& file) override {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return static_cast<int64_t>(st.st_blocks) * 512;
  }
};

}  // namespace

std::shared_ptr<DiskCopy> realDiskCopy() {
  return std::make_shared<RealDiskCopy>();
}

fs::path partialCopyName(const fs::path& to) {
  return folderOf(to) / ("." + to.filename().string() + ".partial");
}

}  // namespace tavrin
