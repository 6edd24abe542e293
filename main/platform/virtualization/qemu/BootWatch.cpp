/*
 * Waits for whichever comes first: growth of the console file, a call to alive(), or the time
 * limit. All three end in finish(), which disarms the rest and reports once. The loop's callbacks
 * hold the watch only weakly, so the caller has to keep the returned pointer; dropping it cancels
 * the watch without a report.
 */
#include "platform/virtualization/qemu/BootWatch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/UniqueFd.h"

namespace tavrin {

double BootWatch::limitSeconds(Qemu::Accelerator accelerator) {
  return accelerator == Qemu::Accelerator::kvm ? 10 : 30;
}

std::shared_ptr<BootWatch> BootWatch::start(std::shared_ptr<RunLoop> loop, int consoleFd, double limitSeconds,
                                            std::function<void(bool alive)> done) {
  std::shared_ptr<BootWatch> watch(new BootWatch(std::move(done)));
  std::weak_ptr<BootWatch> weak = watch;
  struct stat st {};
  if (consoleFd >= 0 && ::fstat(consoleFd, &st) == 0 && S_ISREG(st.st_mode)) {
    auto events = std::make_shared<UniqueFd>(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    // The descriptor's own file, whatever its path names by now.
    const std::string path = "/proc/self/fd/" + std::to_string(consoleFd);
    if (*events && ::inotify_add_watch(events->get(), path.c_str(), IN_MODIFY) >= 0) {
      // Only growth past the size at the start counts: with 120 bytes already there, the 121st is
      // the sign of life, while a truncation raises an event but reports nothing.
      const off_t empty = st.st_size;
      const int fd = events->get();
      watch->consoleWatch_ = loop->watch(
          fd, WatchMode::repeating,
          [weak, fd, consoleFd, empty] {
            char buffer[4096];
            // Drains the queued events, whose contents do not matter. The descriptor is
            // non-blocking, so the read fails once the queue is empty instead of holding up the
            // loop.
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
            struct stat now {};
            if (::fstat(consoleFd, &now) == 0 && now.st_size > empty)
              if (auto self = weak.lock()) self->finish(true);
          },
          events);
    }
  }
  watch->limit_ = loop->after(limitSeconds, [weak] {
    if (auto self = weak.lock()) self->finish(false);
  });
  return watch;
}

BootWatch::~BootWatch() {
  cancel();
}

void BootWatch::alive() {
  finish(true);
}

void BootWatch::cancel() {
  done_ = nullptr;
  if (consoleWatch_) consoleWatch_->cancel();
  if (limit_) limit_->invalidate();
}

void BootWatch::finish(bool alive) {
  // Taken out first because cancel() clears done_. A second finish() then finds nothing to call,
  // and the callback may drop the last reference to this watch, as no member is touched after it.
  auto done = std::move(done_);
  cancel();
  if (done) done(alive);
}

}  // namespace tavrin
