/*
 * Sends one command line over a socket and gathers the answer on the run loop without blocking.
 * start() turns the timeout into whole seconds and hands over to an Exchange, whose begin() writes
 * the line, then sets a repeating watch and a silence timer. Each readable event drains the socket
 * into answer_ and arms the timer afresh. End of stream, a read error, a full answer or the timer
 * all lead to finish(), which reports through done_.
 */
#include "vm/ControlExchange.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace tavrin::ControlExchange {

std::optional<timeval> receiveTimeout(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  // A year is as good as forever, and keeps the conversion in range.
  double whole = std::min(std::floor(seconds), 365.0 * 86400.0);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(whole);
  tv.tv_usec = 0;
  return tv;
}

namespace {

// Owned by its own watch and timer until it finishes.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(RunLoop& loop, int fd, double silence, std::function<void(Result<std::string>)> done)
      : loop_(loop), fd_(fd), silence_(silence), done_(std::move(done)) {}

  void begin(const std::string& command, std::shared_ptr<void> owner) {
    const std::string line = command + "\n";
    ssize_t written;
    do {
      written = ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (written < 0 && errno == EINTR);
    // A short write counts as failure too. No watch or timer exists yet, so done_ is called
    // directly rather than through finish(), which needs watch_.
    if (written != static_cast<ssize_t>(line.size()))
      return done_(Status::error("the command was not sent whole"));
    auto self = shared_from_this();
    watch_ = loop_.watch(
        fd_, WatchMode::repeating, [self] { self->readable(); }, std::move(owner));
    armSilence();
  }

 private:
  void armSilence() {
    if (timer_) timer_->invalidate();
    if (silence_ <= 0) return;  // none: the answer ends when the guest closes
    // The timer holds only a weak reference; the watch's callback is what keeps the exchange
    // alive.
    std::weak_ptr<Exchange> weak = shared_from_this();
    timer_ = loop_.after(silence_, [weak] {
      if (auto self = weak.lock()) self->finish();
    });
  }

  void readable() {
    char buffer[chunk];
    // Each read asks for no more than the room left, so answer_ can reach maxAnswer but not pass
    // it.
    while (answer_.size() < maxAnswer) {
      ssize_t n = ::recv(fd_, buffer, std::min(chunk, maxAnswer - answer_.size()), MSG_DONTWAIT);
      if (n > 0) {
        answer_.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The socket is drained for now, so the silence is counted again from here.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return armSilence();
      break;  // the guest closed, or the read failed
    }
    finish();
  }

  void finish() {
    if (!done_) return;
    // The watch's callback owns this exchange: letting go of the handle breaks the circle.
    watch_->cancel();
    watch_.reset();
    if (timer_) timer_->invalidate();
    // An empty done_ marks the exchange as finished, so a later call returns at the top. Bytes
    // gathered before a silence or a read error still count as an answer.
    auto done = std::move(done_);
    done_ = nullptr;
    if (answer_.empty()) return done(Status::error("no answer came back"));
    done(std::move(answer_));
  }

  RunLoop& loop_;
  const int fd_;
  const double silence_;
  std::function<void(Result<std::string>)> done_;
  std::shared_ptr<Watch> watch_;
  std::shared_ptr<Timer> timer_;
  std::string answer_;
};

}  // namespace

void start(RunLoop& loop, int fd, std::shared_ptr<void> owner, const std::string& command, double timeout,
           std::function<void(Result<std::string> answer)> done) {
  auto tv = receiveTimeout(timeout);
  if (!tv) return done(Status::error("not a receive timeout"));
  auto exchange = std::make_shared<Exchange>(loop, fd, static_cast<double>(tv->tv_sec), std::move(done));
  exchange->begin(command, std::move(owner));
}

}  // namespace tavrin::ControlExchange
