#include "protocol/AppRegistry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include "protocol/RuntimeFolder.h"

namespace tavrin::AppRegistry {

namespace fs = std::filesystem;

namespace {

struct OwnEntry {
  int fd;  // holds the lock
  fs::path path;
};
std::mutex gMutex;
std::map<std::string, OwnEntry> gOwnEntries;  // by bundle id

bool parseEntry(const std::string& name, App& app) {
  // ".<entry>" is one being made: not yet locked, so a scan must neither count nor remove it.
  if (name.empty() || name[0] == '.') return false;
  auto at = name.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 >= name.size()) return false;
  std::string pid = name.substr(at + 1);
  // "<pid>.<nonce>"; an older host's entry is "<pid>" alone.
  if (auto dot = pid.find('.'); dot != std::string::npos) {
    const std::string nonce = pid.substr(dot + 1);
    if (nonce.empty() || nonce.size() > 32 ||
        nonce.find_first_not_of("0123456789abcdef") != std::string::npos)
      return false;
    pid.resize(dot);
  }
  if (pid.empty() || pid.size() > 10 || pid.find_first_not_of("0123456789") != std::string::npos)
    return false;
  long long v = std::stoll(pid);
  if (v <= 0 || v > 0x7fffffff) return false;
  app.bundleID = name.substr(0, at);
  app.pid = static_cast<int>(v);
  return true;
}

// Held lock: running. Free lock: the owner is gone, and the entry is removed while this scan
// holds its lock (its name, never reused, still names the file locked here).
bool entryAlive(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  bool alive = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (!alive) ::unlink(path.c_str());
  ::close(fd);
  return alive;
}

// As std::system_error words it: the entry, then the errno's text.
Status failure(int error, const fs::path& entry) {
  return Status::error(entry.string() + ": " + std::strerror(error), error);
}

std::string newNonce() {
  uint64_t n = 0;
  if (::getrandom(&n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) {
    static std::mt19937_64 fallback(std::random_device{}());
    n = fallback();
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(n));
  return text;
}

}  // namespace

Result<std::vector<App>> scan() {
  auto dir = registryDir();
  if (!dir) return dir.status();
  std::vector<App> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(*dir, ec)) {
    App app;
    if (!parseEntry(e.path().filename().string(), app)) continue;
    if (entryAlive(e.path())) out.push_back(app);
  }
  return out;
}

Result<fs::path> registryDir() {
  auto runtime = runtimeFolder();
  if (!runtime) return runtime.status();
  fs::path dir = *runtime / "tavrin-apps";
  std::error_code ec;
  fs::create_directory(dir, ec);
  fs::permissions(dir, fs::perms::owner_all, ec);
  return dir;
}

Status registerSelf(const std::string& bundleID) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gOwnEntries.count(bundleID)) return Status::OK();
  auto registry = registryDir();
  if (!registry) return registry.status();
  const fs::path& dir = *registry;
  std::string name = bundleID + "@" + std::to_string(::getpid()) + "." + newNonce();
  fs::path tmp = dir / ("." + name);
  // Locked before it gets its name, so a watcher never sees an unlocked entry.
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failure(errno, tmp);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(tmp.c_str(), (dir / name).c_str()) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return failure(e, dir / name);
  }
  gOwnEntries[bundleID] = OwnEntry{fd, dir / name};
  return Status::OK();
}

namespace {
void removeOwn(const OwnEntry& entry) {
  ::unlink(entry.path.c_str());
  ::close(entry.fd);
}
}  // namespace

void unregisterSelf(const std::string& bundleID) {
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = gOwnEntries.find(bundleID);
  if (it == gOwnEntries.end()) return;
  removeOwn(it->second);
  gOwnEntries.erase(it);
}

void unregisterAll() {
  std::lock_guard<std::mutex> lock(gMutex);
  for (auto& [id, entry] : gOwnEntries) removeOwn(entry);
  gOwnEntries.clear();
}

Result<std::vector<App>> running(const std::string& bundleID) {
  auto all = scan();
  if (!all) return all.status();
  std::vector<App> out;
  for (auto& a : *all)
    if (a.bundleID == bundleID) out.push_back(a);
  return out;
}

}  // namespace tavrin::AppRegistry
