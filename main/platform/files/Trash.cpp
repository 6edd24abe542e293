/*
 * Moves an item into a trash folder by rename alone, so the trash must lie on the item's own file
 * system. The home trash is tried first, then a shared or per-user folder at the top of the item's
 * volume. A record in info/ is created before the item moves to files/, which reserves the name,
 * and is removed again if the move fails. The inner helpers throw, and moveToTrash turns that into
 * a Status.
 */
#include "platform/files/Trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include "base/DateText.h"
#include "base/UniqueFd.h"
#include "platform/files/Xdg.h"

namespace tavrin::Trash {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int e, const std::string& what) {
  throw std::system_error(e, std::generic_category(), what);
}

// Encodes byte by byte and keeps slashes: a space becomes %20. The unsigned char keeps bytes above
// 127 valid for isalnum and as an index into hex.
std::string percentEncoded(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Local time, as the Trash records it: 2026-03-01T22:07:45.
std::string deletionDateText(const DeletionDate& date) {
  // Shifting the time by the offset lets the UTC formatter print local time: at 0 with utcOffset
  // 3600 is formatted as second 3600.
  return utcText(date.at + static_cast<double>(date.utcOffset), "%Y-%m-%dT%H:%M:%S");
}

// A private folder of ours: created 0700 when missing, else it must be ours and not a link.
bool privateDir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat does not follow a link, so a link to a folder fails the S_ISDIR test.
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

struct Can {
  fs::path dir;   // holds files/ and info/
  fs::path base;  // Path= is relative to it; empty: absolute
};

bool prepare(const Can& can) {
  return privateDir(can.dir) && privateDir(can.dir / "files") && privateDir(can.dir / "info");
}

dev_t deviceOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_dev : static_cast<dev_t>(-1);
}

// The topmost folder on the same file system as path.
fs::path topDir(const fs::path& path) {
  dev_t dev = deviceOf(path);
  fs::path top = path;
  while (top.has_parent_path() && top.parent_path() != top && deviceOf(top.parent_path()) == dev)
    top = top.parent_path();
  return top;
}

std::optional<Can> volumeCan(const fs::path& path) {
  fs::path top = topDir(path.parent_path());
  std::string uid = std::to_string(::getuid());
  // $topdir/.Trash shared by all users: only when it is a real sticky folder.
  struct stat st {};
  fs::path shared = top / ".Trash";
  if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
    Can c{shared / uid, top};
    // A shared folder that cannot be prepared is no failure; the per-user one below is tried next.
    if (prepare(c)) return c;
  }
  Can c{top / (".Trash-" + uid), top};
  if (prepare(c)) return c;
  return std::nullopt;
}

// Claims a free name in info/ (created exclusively) and returns it.
std::string claimName(const Can& can, const std::string& name, const std::string& record) {
  // A second `a.txt` becomes `a.txt.2`, then `a.txt.3`; after 9999 candidates the claim fails with
  // EEXIST.
  for (int i = 1; i < 10000; ++i) {
    std::string candidate = i == 1 ? name : name + "." + std::to_string(i);
    fs::path info = can.dir / "info" / (candidate + ".trashinfo");
    std::error_code ec;
    // An item without a record still occupies its name, and the later rename could replace it.
    if (fs::exists(fs::symlink_status(can.dir / "files" / candidate, ec))) continue;
    UniqueFd fd(::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      fail(errno, info.string());
    }
    bool ok = writeAll(fd.get(), record);
    // Saved before closing and unlinking can change errno.
    int e = errno;
    fd.reset();
    if (!ok) {
      ::unlink(info.c_str());
      fail(e, info.string());
    }
    return candidate;
  }
  fail(EEXIST, (can.dir / "info").string());
}

fs::path moveInto(const Can& can, const fs::path& path, const DeletionDate& date) {
  // With base `/mnt/usb`, `/mnt/usb/docs/a.txt` is recorded as `docs/a.txt`.
  std::string recorded = can.base.empty() ? path.string() : path.lexically_relative(can.base).string();
  std::string record =
      "[Trash Info]\nPath=" + percentEncoded(recorded) + "\nDeletionDate=" + deletionDateText(date) + "\n";
  std::string name = claimName(can, path.filename().string(), record);
  fs::path target = can.dir / "files" / name;
  if (::rename(path.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink((can.dir / "info" / (name + ".trashinfo")).c_str());
    fail(e, path.string());
  }
  return target;
}

}  // namespace

fs::path homeTrash() {
  return Xdg::dataHome() / "Trash";
}

bool isInTrash(const fs::path& path) {
  fs::path p = path.lexically_normal();
  auto inside = [&](const fs::path& dir) {
    auto rel = p.lexically_relative(dir.lexically_normal());
    // The trash folder itself counts as inside, since its relative path is `.`.
    return !rel.empty() && *rel.begin() != "..";
  };
  if (inside(homeTrash())) return true;
  std::string uid = std::to_string(::getuid());
  for (const auto& part : p)
    if (part == ".Trash" || part == ".Trash-" + uid) return true;
  return false;
}

namespace {
fs::path moveOrThrow(const fs::path& given, const DeletionDate& date) {
  fs::path path = fs::absolute(given).lexically_normal();
  // A trailing slash leaves an empty filename, and claimName needs a real one: `/d/x/` becomes
  // `/d/x`.
  if (path.filename().empty()) path = path.parent_path();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) fail(errno, path.string());

  Can home{homeTrash(), {}};
  fs::create_directories(Xdg::dataHome());
  // prepare comes first because it creates the folder whose device is then compared; rename cannot
  // cross file systems.
  if (prepare(home) && deviceOf(home.dir) == st.st_dev) return moveInto(home, path, date);
  if (auto can = volumeCan(path)) return moveInto(*can, path, date);
  fail(EXDEV, path.string());
}
}  // namespace

Result<fs::path> moveToTrash(const fs::path& given, const DeletionDate& date) {
  try {
    return moveOrThrow(given, date);
  } catch (const std::exception& e) {
    return statusFrom(e);
  }
}

}  // namespace tavrin::Trash
