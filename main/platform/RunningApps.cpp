/*
 * Turns changes in the registry folder into launch and terminate callbacks. A thread of the
 * watcher's own sleeps in poll on inotify and a wake pipe; each wake-up rescans the folder and
 * compares the result with the previous set of bundle ID and pid pairs. The differences are posted
 * to the main loop, and stop() ends the thread through the pipe.
 */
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

namespace tavrin::RunningApps {

std::shared_ptr<Watcher> Watcher::start(std::shared_ptr<RunLoop> loop, Callback cb) {
  std::shared_ptr<Watcher> w(new Watcher);
  w->mainLoop_ = std::move(loop);
  w->cb_ = std::move(cb);
  w->inotify_.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!w->inotify_ || !openPipe(w->wakeRead_, w->wakeWrite_))
    throw std::system_error(errno, std::generic_category(), "inotify");
  // Watched before the first scan, so a change that falls between the two still wakes the thread.
  if (inotify_add_watch(w->inotify_.get(), registryDir().c_str(),
                        IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_CREATE) < 0)
    throw std::system_error(errno, std::generic_category(), "inotify_add_watch");
  // Known set taken before start() returns, so a launch right after is reported.
  std::set<std::pair<std::string, int>> known;
  for (auto& a : scan()) known.insert({a.bundleID, a.pid});
  // The thread gets a raw pointer: a shared one would keep the watcher alive and its destructor,
  // which joins the thread, from running.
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
    // The events are thrown away, as the scan finds the state itself; unread ones would make poll
    // return at once.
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
      // The posted job owns its copy of the callback, so it can still run after the watcher is
      // gone.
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
