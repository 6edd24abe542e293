/*
 * Reports applications that enter or leave the registry by comparing whole scans, not by reading
 * single inotify events. start() opens the descriptor, takes the first scan as the baseline in
 * known_ and hands the descriptor to the loop. Each wake then runs changed(), which compares a new
 * scan with known_ and tells the callback the differences.
 */
#include "platform/desktop/RunningApps.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tavrin::RunningApps {

Result<std::shared_ptr<Watcher>> Watcher::start(std::shared_ptr<RunLoop> loop, Callback cb) {
  std::shared_ptr<Watcher> w(new Watcher);
  w->cb_ = std::move(cb);
  w->inotify_ = std::make_shared<UniqueFd>(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  auto failed = [](const char* what) {
    int e = errno;
    return Status::error(std::system_error(e, std::generic_category(), what).what(), e);
  };
  if (!*w->inotify_) return failed("inotify");
  auto dir = registryDir();
  if (!dir) return dir.status();
  if (inotify_add_watch(w->inotify_->get(), dir->c_str(),
                        IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_CREATE) < 0)
    return failed("inotify_add_watch");
  // Known set taken before start() returns, so a launch right after is reported.
  auto apps = scan();
  if (!apps) return apps.status();
  for (auto& a : *apps) w->known_.insert({a.bundleID, a.pid});
  // Held weakly because the watcher keeps the handle of this very watch: a strong pointer in the
  // callback would keep it alive and its destructor would never cancel the watch.
  std::weak_ptr<Watcher> weak = w;
  w->watch_ = loop->watch(
      w->inotify_->get(), WatchMode::repeating,
      [weak] {
        if (auto self = weak.lock()) self->changed();
      },
      w->inotify_);
  return w;
}

void Watcher::changed() {
  char buf[8192];
  // Only the wake matters, so the events are discarded, but they must be read or the loop calls
  // again at once.
  while (::read(inotify_->get(), buf, sizeof buf) > 0) {
  }
  // A registry that cannot be read now says nothing of who came or went.
  auto apps = scan();
  if (!apps) return;
  // Keyed by identifier and pid, so a restart between two scans still shows: pid 10 replaced by
  // pid 12 gives a launch of 12, then an end of 10.
  std::set<std::pair<std::string, int>> now;
  for (auto& a : *apps) now.insert({a.bundleID, a.pid});
  std::vector<std::pair<App, bool>> changes;
  for (auto& k : now)
    if (!known_.count(k)) changes.push_back({App{k.first, k.second}, true});
  for (auto& k : known_)
    if (!now.count(k)) changes.push_back({App{k.first, k.second}, false});
  known_ = std::move(now);
  auto cb = cb_;
  for (auto& [app, launched] : changes) cb(app, launched);
}

void Watcher::stop() {
  if (watch_) watch_->cancel();
}

Watcher::~Watcher() {
  stop();
}

}  // namespace tavrin::RunningApps
