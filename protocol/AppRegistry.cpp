/*
 * Keeps a per-user list of running processes as files in one folder, with an flock on each file as
 * its sign of life. registerSelf creates and locks an entry and keeps the descriptor in
 * gOwnEntries; unregisterSelf undoes that. scan reads the folder back, probes the lock of each
 * well-formed name and drops entries nobody holds, and running filters its result. Because the
 * kernel frees the lock when a process ends, a crash needs no cleanup by its owner.
 */
#include "protocol/AppRegistry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include "protocol/RuntimeFolder.h"

namespace tavrin::AppRegistry {

namespace fs = std::filesystem;

namespace {

std::mutex gMutex;
// Closing a descriptor would free its lock and make the entry look dead, so it stays open here.
// Guarded by gMutex.
std::map<std::string, int> gOwnEntries;  // bundle id -> the descriptor holding the lock

bool parseEntry(const std::string& name, App& app) {
  // ".<entry>" is one being made: not yet locked, so a scan must neither count nor remove it.
  if (name.empty() || name[0] == '.') return false;
  // The last "@" separates the pid, so an id may contain one itself: "a@b@12" gives "a@b" and 12.
  auto at = name.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 >= name.size()) return false;
  std::string pid = name.substr(at + 1);
  // Ten digits at most keep stoll from overflowing; the range check below then makes the cast to
  // int exact.
  if (pid.size() > 10 || pid.find_first_not_of("0123456789") != std::string::npos) return false;
  long long v = std::stoll(pid);
  if (v <= 0 || v > 0x7fffffff) return false;
  app.bundleID = name.substr(0, at);
  app.pid = static_cast<int>(v);
  return true;
}

// Held lock: running. Free lock: the owner is gone and the entry is removed.
bool entryAlive(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // A shared lock conflicts with the owner's exclusive one but not with another scanner's probe,
  // so two scans at once do not mistake each other for an owner.
  bool alive = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  if (!alive) ::unlink(path.c_str());
  return alive;
}

}  // namespace

std::vector<App> scan() {
  std::vector<App> out;
  std::error_code ec;
  fs::path dir = registryDir();
  for (auto& e : fs::directory_iterator(dir, ec)) {
    App app;
    if (!parseEntry(e.path().filename().string(), app)) continue;
    if (entryAlive(e.path())) out.push_back(app);
  }
  return out;
}

fs::path registryDir() {
  fs::path dir = runtimeFolder() / "tavrin-apps";
  std::error_code ec;
  fs::create_directory(dir, ec);
  fs::permissions(dir, fs::perms::owner_all, ec);
  return dir;
}

void registerSelf(const std::string& bundleID) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gOwnEntries.count(bundleID)) return;
  fs::path dir = registryDir();
  std::string name = bundleID + "@" + std::to_string(::getpid());
  fs::path tmp = dir / ("." + name);
  // Locked before it gets its name, so a watcher never sees an unlocked entry.
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), tmp.string());
  // The lock belongs to the open file, not to its name, so it survives the rename. The rename also
  // replaces a leftover entry of the same name, as after a reused pid.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(tmp.c_str(), (dir / name).c_str()) != 0) {
    // Saved first, since close and unlink may overwrite errno.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), (dir / name).string());
  }
  gOwnEntries[bundleID] = fd;
}

void unregisterSelf(const std::string& bundleID) {
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = gOwnEntries.find(bundleID);
  if (it == gOwnEntries.end()) return;
  ::unlink((registryDir() / (bundleID + "@" + std::to_string(::getpid()))).c_str());
  ::close(it->second);
  gOwnEntries.erase(it);
}

std::vector<App> running(const std::string& bundleID) {
  std::vector<App> out;
  for (auto& a : scan())
    if (a.bundleID == bundleID) out.push_back(a);
  return out;
}

}  // namespace tavrin::AppRegistry
