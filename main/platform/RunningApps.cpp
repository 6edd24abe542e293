#include "platform/RunningApps.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/RunLoop.h"
#include "platform/UniqueFd.h"
#include "platform/Xdg.h"

namespace tavrin::RunningApps {

namespace fs = std::filesystem;

namespace {

std::mutex gMutex;
std::map<std::string, UniqueFd> gOwnEntries;  // bundle id -> the descriptor holding the lock

bool parseEntry(const std::string& name, App& app) {
  // ".<entry>" is one being made: not yet locked, so a scan must neither count nor remove it.
  if (name.empty() || name[0] == '.') return false;
  auto at = name.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 >= name.size()) return false;
  std::string pid = name.substr(at + 1);
  if (pid.size() > 10 || pid.find_first_not_of("0123456789") != std::string::npos) return false;
  long long v = std::stoll(pid);
  if (v <= 0 || v > 0x7fffffff) return false;
  app.bundleID = name.substr(0, at);
  app.pid = static_cast<int>(v);
  return true;
}

// Held lock: running. Free lock: the owner is gone and the entry is removed.
bool entryAlive(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  bool alive = ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (!alive) ::unlink(path.c_str());
  return alive;
}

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

}  // namespace

fs::path registryDir() {
  fs::path dir = Xdg::runtimeDir() / "tavrin-apps";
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
  UniqueFd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw std::system_error(errno, std::generic_category(), tmp.string());
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::rename(tmp.c_str(), (dir / name).c_str()) != 0) {
    int e = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), (dir / name).string());
  }
  gOwnEntries[bundleID] = std::move(fd);
}

void unregisterSelf(const std::string& bundleID) {
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = gOwnEntries.find(bundleID);
  if (it == gOwnEntries.end()) return;
  ::unlink((registryDir() / (bundleID + "@" + std::to_string(::getpid()))).c_str());
  gOwnEntries.erase(it);
}

std::vector<App> running(const std::string& bundleID) {
  std::vector<App> out;
  for (auto& a : scan())
    if (a.bundleID == bundleID) out.push_back(a);
  return out;
}

std::shared_ptr<Watcher> Watcher::start(std::shared_ptr<RunLoop> loop, Callback cb) {
  std::shared_ptr<Watcher> w(new Watcher);
  w->mainLoop_ = std::move(loop);
  w->cb_ = std::move(cb);
  w->inotify_.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!w->inotify_ || !openPipe(w->wakeRead_, w->wakeWrite_))
    throw std::system_error(errno, std::generic_category(), "inotify");
  if (inotify_add_watch(w->inotify_.get(), registryDir().c_str(),
                        IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_CREATE) < 0)
    throw std::system_error(errno, std::generic_category(), "inotify_add_watch");
  // Known set taken before start() returns, so a launch right after is reported.
  std::set<std::pair<std::string, int>> known;
  for (auto& a : scan()) known.insert({a.bundleID, a.pid});
  w->thread_ =
      std::thread([raw = w.get(), known = std::move(known)]() mutable { raw->loop(std::move(known)); });
  return w;
}

void Watcher::loop(std::set<std::pair<std::string, int>> known) {
  char buf[8192];
  for (;;) {
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    while (::read(inotify_.get(), buf, sizeof buf) > 0) {
    }
    std::set<std::pair<std::string, int>> now;
    for (auto& a : scan()) now.insert({a.bundleID, a.pid});
    std::vector<std::pair<App, bool>> changes;
    for (auto& k : now)
      if (!known.count(k)) changes.push_back({App{k.first, k.second}, true});
    for (auto& k : known)
      if (!now.count(k)) changes.push_back({App{k.first, k.second}, false});
    known = std::move(now);
    for (auto& [app, launched] : changes) {
      auto cb = cb_;
      mainLoop_->post([cb, app = app, launched = launched] { cb(app, launched); });
    }
  }
}

void Watcher::stop() {
  if (wakeWrite_) {
    char c = 1;
    (void)!::write(wakeWrite_.get(), &c, 1);
  }
  if (thread_.joinable()) thread_.join();
}

Watcher::~Watcher() {
  stop();
}

}  // namespace tavrin::RunningApps
