/*
 * Copies the OS folder into a new folder and checks the copy by reading both sides again.
 * prepare() lists the source, refuses a destination inside the data home, reserves a hidden
 * partial folder and weighs the free space; run() takes the resulting plan, lists the source
 * afresh, copies, compares sizes and digests, syncs and renames. A failure travels as a
 * CopyFailure built where it arose, and both calls remove the partial folder they leave
 * unfinished. Progress reports double as the cancel switch: an answer of false ends the work.
 */
#include "BackupCopy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "protocol/SparseCopy.h"

namespace tavrin::backup {

namespace fs = std::filesystem;

namespace {

// An OS folder is a handful of files in a folder or two: far below these.
constexpr int maxDepth = 8;
constexpr size_t maxEntries = 10000;
constexpr size_t digestChunk = 1 << 20;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // close(2) of the descriptor; its errno, 0 on success.
  int close() {
    int fd = fd_;
    // Forgotten before the close, so the destructor can't close the same number again.
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

struct Entry {
  fs::path relative;
  bool folder = false;
  off_t size = 0;
  int64_t data = 0;  // bytes of data regions
  mode_t mode = 0600;
};

CopyFailure failure(CopyFailure::Kind kind, int error, const fs::path& file) {
  return CopyFailure{kind, error, file.string()};
}

// A destination-side errno as the user meets it.
CopyFailure writeFailure(int error, const fs::path& file) {
  if (error == ENOSPC || error == EDQUOT) return failure(CopyFailure::Kind::noSpace, error, file);
  if (error == ECANCELED) return failure(CopyFailure::Kind::cancelled, 0, file);
  return failure(CopyFailure::Kind::cannotWrite, error, file);
}

// An fsync of a file doesn't make its name durable; that takes an fsync of the folder holding it.
int syncFolder(const fs::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

// The OS folder's entries, folders before what they hold, the disk lock left out.
std::optional<CopyFailure> list(const fs::path& osDir, std::vector<Entry>& entries) {
  std::error_code ec;
  fs::recursive_directory_iterator it(osDir, fs::directory_options::follow_directory_symlink, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Linked folders are followed, so a link to a parent could repeat the tree; the limits end
    // such a walk as ELOOP. Direct children have depth 0, so eight nested names pass and a ninth
    // fails.
    if (it.depth() >= maxDepth || entries.size() >= maxEntries)
      return failure(CopyFailure::Kind::cannotRead, ELOOP, fs::relative(it->path(), osDir, ec));
    // Purely textual, so a linked entry keeps its place under osDir instead of resolving to its
    // target.
    const fs::path relative = it->path().lexically_relative(osDir);
    if (OsCopy::leftOut(relative)) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) return failure(CopyFailure::Kind::cannotRead, errno, relative);
    Entry entry{relative, S_ISDIR(st.st_mode), st.st_size, 0, static_cast<mode_t>(st.st_mode & 0777)};
    if (entry.folder) {
      entries.push_back(entry);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // sockets and the like belong to no image
    Fd in(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return failure(CopyFailure::Kind::cannotRead, errno, relative);
    auto data = SparseCopy::dataBytes(in.get(), st.st_size);
    // When the data regions can't be counted the whole size is assumed, which errs towards asking
    // for more room.
    entry.data = data ? *data : st.st_size;
    entries.push_back(entry);
  }
  if (ec) return failure(CopyFailure::Kind::cannotRead, ec.value(), {});
  return std::nullopt;
}

std::optional<CopyFailure> copyFile(const fs::path& from, const fs::path& to, const Entry& entry,
                                    const std::function<bool(uint64_t)>& copied) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return failure(CopyFailure::Kind::cannotRead, errno, entry.relative);
  // O_EXCL refuses a name that is already there. The owner's read and write bits are added, so a
  // source of mode 0444 is created as 0644, less the umask.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, entry.mode | 0600));
  if (!out) return writeFailure(errno, entry.relative);
  // A clone shares the blocks where the volume can (XFS, Btrfs on one volume); else the data
  // regions are copied and the holes stay holes.
  if (::ioctl(out.get(), FICLONE, in.get()) == 0) {
    if (!copied(static_cast<uint64_t>(entry.data)))
      return failure(CopyFailure::Kind::cancelled, 0, entry.relative);
  } else {
    // The full length is set first: copying data regions alone would lose a hole at the end of the
    // file.
    if (::ftruncate(out.get(), entry.size) != 0) return writeFailure(errno, entry.relative);
    if (Status copy = SparseCopy::copyData(in.get(), out.get(), entry.size, copied); !copy)
      return writeFailure(copy.code(), entry.relative);
  }
  // Besides durability, the check in run() needs this: the kernel drops only clean pages from its
  // cache, and the copy is read back after such a drop.
  if (::fsync(out.get()) != 0) return writeFailure(errno, entry.relative);
  if (int e = out.close()) return writeFailure(e, entry.relative);
  return std::nullopt;
}

// `path` is `folder` or lies under it; both absolute and canonical.
bool inside(const fs::path& path, const fs::path& folder) {
  // Compared by path parts, not by leading text: /a/bc seen from /a/b is ../bc and lies outside,
  // while the folder itself gives a single dot and counts as inside.
  const fs::path relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

// Moves `from` onto the free name `to`, never over an existing one.
int renameFree(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two say that the volume or kernel lacks the flag; other errors, a taken name among them,
  // are final.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A volume without RENAME_NOREPLACE: the name was free when the copy was prepared.
  if (::access(to.c_str(), F_OK) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::string OsCopy::folderName(std::time_t when) {
  struct tm local {};
  ::localtime_r(&when, &local);
  char text[64];
  // Dots, not colons: the FAT and exFAT volumes of USB sticks refuse colons in names.
  std::strftime(text, sizeof text, "TavrinOS Backup %Y-%m-%d %H.%M", &local);
  return text;
}

bool OsCopy::leftOut(const fs::path& relative) {
  // The whole relative path is compared, so a file of that name in a subfolder is copied.
  return relative == "disk-owner.lock";
}

std::optional<CopyFailure> OsCopy::prepare(const fs::path& osDir, const fs::path& into, std::time_t when,
                                           CopyPlan& plan) {
  std::vector<Entry> entries;
  if (auto failed = list(osDir, entries)) return failed;
  std::error_code ec;
  // Links are resolved, so that a chosen folder which leads into the data home by a link is caught
  // too.
  const fs::path home = fs::weakly_canonical(osDir.parent_path(), ec),
                 chosen = fs::weakly_canonical(into, ec);
  if (!ec && inside(chosen, home)) return failure(CopyFailure::Kind::inDataHome, 0, osDir.parent_path());
  const std::string base = folderName(when);
  for (int n = 1; n < 100; ++n) {
    const std::string name = n == 1 ? base : base + " " + std::to_string(n);
    const fs::path final = into / name, partial = into / ("." + name + ".partial");
    struct stat st {};
    if (::lstat(final.c_str(), &st) == 0) continue;
    if (::mkdir(partial.c_str(), 0700) != 0) {
      // A leftover partial folder makes its number taken as well; the names run from the bare one
      // to one ending in 99.
      if (errno == EEXIST) continue;
      return writeFailure(errno, {});
    }
    plan = CopyPlan{osDir, partial, final};
    break;
  }
  // The plan must come in with an empty partial: that is how the loop's failure to find a name
  // shows.
  if (plan.partial.empty()) return failure(CopyFailure::Kind::cannotWrite, EEXIST, {});
  // On the OS folder's own volume a clone may take no room at all: the copy itself finds out.
  struct stat source {
  }, target{};
  struct statvfs volume {};
  if (::stat(osDir.c_str(), &source) == 0 && ::stat(plan.partial.c_str(), &target) == 0 &&
      source.st_dev != target.st_dev && ::statvfs(plan.partial.c_str(), &volume) == 0) {
    uint64_t needed = 0;
    // Holes cost nothing here: an image of 10 GB with 2 GB of data asks for 2 GB.
    for (const auto& e : entries) needed += static_cast<uint64_t>(e.data);
    if (static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize < needed) {
      // Flow discards only a plan whose prepare() succeeded, so the folder just made has to go
      // here.
      discard(plan);
      return failure(CopyFailure::Kind::noSpace, ENOSPC, {});
    }
  }
  return std::nullopt;
}

std::optional<CopyFailure> OsCopy::run(const CopyPlan& plan, const ReportProgress& report) {
  bool renamed = false;
  auto attempt = [&]() -> std::optional<CopyFailure> {
    // Listed again, since the OS may still have been running and writing when prepare() looked.
    std::vector<Entry> entries;
    if (auto failed = list(plan.osDir, entries)) return failed;
    CopyProgress progress;
    // The data is copied once and the full size read twice, from source and copy: 2 GB of data in
    // a 10 GB file makes 22 GB of progress.
    for (const auto& e : entries)
      if (!e.folder) progress.total += static_cast<uint64_t>(e.data) + 2 * static_cast<uint64_t>(e.size);
    if (!report(progress)) return failure(CopyFailure::Kind::cancelled, 0, {});

    for (const auto& e : entries) {
      const fs::path to = plan.partial / e.relative;
      if (e.folder) {
        if (::mkdir(to.c_str(), 0700) != 0) return writeFailure(errno, e.relative);
        continue;
      }
      const uint64_t before = progress.done;
      auto copied = [&](uint64_t bytes) {
        // This callback is told the running count within the file, so the count is added to the
        // total before it; the digest's callback below is told single chunks and adds them up.
        progress.done = before + bytes;
        return report(progress);
      };
      if (auto failed = copyFile(plan.osDir / e.relative, to, e, copied)) return failed;
      progress.done = before + static_cast<uint64_t>(e.data);
    }

    progress.checking = true;
    auto read = [&](uint64_t bytes) {
      progress.done += bytes;
      return report(progress);
    };
    for (const auto& e : entries) {
      if (e.folder) continue;
      int error = 0;
      auto source = fileDigest(plan.osDir / e.relative, error, read);
      if (!source) {
        if (error == ECANCELED) return failure(CopyFailure::Kind::cancelled, 0, e.relative);
        return failure(CopyFailure::Kind::cannotRead, error, e.relative);
      }
      const fs::path to = plan.partial / e.relative;
      {
        // Read the copy back from the volume, not from what the page cache still holds of it.
        Fd fd(::open(to.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
      }
      struct stat st {};
      if (::stat(to.c_str(), &st) != 0) return writeFailure(errno, e.relative);
      if (st.st_size != e.size) return failure(CopyFailure::Kind::mismatch, 0, e.relative);
      auto copy = fileDigest(to, error, read);
      if (!copy) {
        if (error == ECANCELED) return failure(CopyFailure::Kind::cancelled, 0, e.relative);
        return failure(CopyFailure::Kind::cannotWrite, error, e.relative);
      }
      if (*copy != *source) return failure(CopyFailure::Kind::mismatch, 0, e.relative);
    }

    // Folders deepest first, so each name is durable before the folder that holds it.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (!it->folder) continue;
      if (int e = syncFolder(plan.partial / it->relative)) return writeFailure(e, it->relative);
    }
    // The partial folder itself isn't among the entries. It is synced before the rename, so that
    // the final name appears only after the contents are on the volume.
    if (int e = syncFolder(plan.partial)) return writeFailure(e, {});
    if (int e = renameFree(plan.partial, plan.final)) return writeFailure(e, {});
    // From here on the copy sits under its final name, where discard() no longer reaches it.
    renamed = true;
    if (int e = syncFolder(plan.final.parent_path())) return writeFailure(e, {});
    return std::nullopt;
  };
  auto failed = attempt();
  if (failed) {
    discard(plan);
    // A name that may not survive a crash is no copy to trust: it goes too.
    std::error_code ec;
    if (renamed) fs::remove_all(plan.final, ec);
  }
  return failed;
}

void OsCopy::discard(const CopyPlan& plan) {
  // The error_code form doesn't throw when a removal fails, and a folder already gone is no error.
  std::error_code ec;
  fs::remove_all(plan.partial, ec);
}

std::optional<std::string> fileDigest(const fs::path& file, int& error,
                                      const std::function<bool(uint64_t)>& read) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    error = errno;
    return std::nullopt;
  }
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) {
    error = ENOMEM;
    return std::nullopt;
  }
  std::vector<char> buffer(digestChunk);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return std::nullopt;
    }
    if (n == 0) break;
    EVP_DigestUpdate(hash.get(), buffer.data(), static_cast<size_t>(n));
    // An empty callback means no reports. ECANCELED lets run() tell a cancel from a read error.
    if (read && !read(static_cast<uint64_t>(n))) {
      error = ECANCELED;
      return std::nullopt;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(hash.get(), digest, &length);
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0x3f becomes 3f, and the 32 bytes of a SHA-256 give 64 digits.
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

}  // namespace tavrin::backup
