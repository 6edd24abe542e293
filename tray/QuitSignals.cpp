#include "QuitSignals.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace tavrin::tray {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

// The handler's end and the loop's end; -1 while no QuitSignals is installed.
int signalPair[2] = {-1, -1};

void onSignal(int) {
  const int saved = errno;
  char c = 1;
  // Non-blocking: a burst of signals that fills the pair loses bytes, never blocks the handler.
  (void)!::write(signalPair[1], &c, 1);
  errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
  if (signalPair[0] >= 0) return;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPair) != 0) {
    signalPair[0] = signalPair[1] = -1;
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &before_[i]);
  notifier_ = std::make_unique<QSocketNotifier>(signalPair[0], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    drain();
    emit received();
  });
}

QuitSignals::~QuitSignals() {
  if (!notifier_) return;
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &before_[i], nullptr);
  notifier_.reset();
  ::close(signalPair[0]);
  ::close(signalPair[1]);
  signalPair[0] = signalPair[1] = -1;
}

// The bytes are read, or the notifier would wake the loop again and again for one signal.
void QuitSignals::drain() {
  char buf[64];
  while (::read(signalPair[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace tavrin::tray
