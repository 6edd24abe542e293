/*
 * Carries out many handshakes to guest ports at once on the run loop, without blocking a thread.
 * connect() fills an Attempt and brings it to the loop, where start() registers it and sets its
 * deadline, begin() connects and sends the request, and readable() gathers the answer. Timer and
 * watch callbacks hold only a weak reference and the id, so a late one finds no attempt and does
 * nothing. finish() takes an attempt out of pending_ before calling done, so done runs at most
 * once.
 */
#include "platform/virtualization/HybridVsockConnector.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/UniqueFd.h"
#include "protocol/HybridVsock.h"

namespace tavrin {

namespace {

// In seconds, like the timeout: with a timeout of 10, a full backlog is tried about 200 times at
// most.
constexpr double kBacklogRetry = 0.05;
// Counted without the line feed: 64 characters still pass, the 65th refuses the attempt.
constexpr size_t kMaxLine = 64;

std::string failed(uint32_t port, int error) {
  return "Connection to guest port " + std::to_string(port) + " failed: " + std::strerror(error);
}
std::string refused(uint32_t port) {
  return "Connection to guest port " + std::to_string(port) + " was refused.";
}

}  // namespace

// One handshake from connect() to its result. fd and answer are set only after the request has
// been sent, so a retry of begin() has nothing to undo.
struct HybridVsockConnector::Attempt {
  uint64_t id = 0;
  std::filesystem::path socket;
  uint32_t port = 0;
  double timeout = 0;
  Done done;
  std::shared_ptr<UniqueFd> fd;
  std::string line;
  std::shared_ptr<Timer> deadline, retry;
  std::shared_ptr<Watch> answer;
};

std::shared_ptr<HybridVsockConnector> HybridVsockConnector::make(std::shared_ptr<RunLoop> loop) {
  return std::shared_ptr<HybridVsockConnector>(new HybridVsockConnector(std::move(loop)));
}

HybridVsockConnector::~HybridVsockConnector() {
  // Nothing of ours is left on the loop; the callers' completions go with their attempts.
  for (auto& [id, a] : pending_) {
    if (a->deadline) a->deadline->invalidate();
    if (a->retry) a->retry->invalidate();
    if (a->answer) a->answer->cancel();
  }
}

void HybridVsockConnector::connect(const std::filesystem::path& dir, uint32_t port, double timeoutSeconds,
                                   Done done) {
  auto a = std::make_shared<Attempt>();
  a->socket = HybridVsock::guestSocket(dir);
  a->port = port;
  a->timeout = std::max(0.0, timeoutSeconds);
  a->done = std::move(done);
  // On the loop thread the attempt starts at once, so done may run before connect() returns, for
  // example when the socket does not exist.
  if (loop_->isLoopThread()) return start(std::move(a));
  std::weak_ptr<HybridVsockConnector> weak = weak_from_this();
  // If the connector is gone by then, the attempt is dropped and done is not called.
  loop_->post([weak, a] {
    if (auto self = weak.lock()) self->start(a);
  });
}

void HybridVsockConnector::start(std::shared_ptr<Attempt> a) {
  if (closed_) {
    auto done = std::move(a->done);
    return done(Status::error(refused(a->port)));
  }
  uint64_t id = a->id = nextId_++;
  // Registered before begin() runs, since that finds the attempt by its id.
  pending_[id] = a;
  std::weak_ptr<HybridVsockConnector> weak = weak_from_this();
  a->deadline = loop_->after(a->timeout, [weak, id, port = a->port] {
    if (auto self = weak.lock()) self->finish(id, -1, 0, refused(port));
  });
  begin(id);
}

void HybridVsockConnector::close() {
  // Set first, so a connect made from a done callback is refused in start() and does not refill
  // the map.
  closed_ = true;
  while (!pending_.empty()) {
    auto& a = *pending_.begin()->second;
    finish(a.id, -1, 0, refused(a.port));
  }
}

void HybridVsockConnector::finish(uint64_t id, int fd, uint32_t assigned, const std::string& error) {
  auto it = pending_.find(id);
  if (it == pending_.end()) {
    // The attempt has already ended, so nobody is left to take the descriptor.
    if (fd >= 0) ::close(fd);
    return;
  }
  auto a = it->second;
  pending_.erase(it);
  if (a->deadline) a->deadline->invalidate();
  if (a->retry) a->retry->invalidate();
  if (a->answer) a->answer->cancel();
  // Called last, with the timers and the watch already ended, because done may call back into
  // connect() or close().
  auto done = std::move(a->done);
  if (fd >= 0)
    done(Handshake{fd, assigned});
  else
    done(Status::error(error));
}

// Connects and sends the request, then waits for the answer on the loop.
void HybridVsockConnector::begin(uint64_t id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  Attempt& a = *it->second;
  sockaddr_un addr{};
  const std::string& path = a.socket.native();
  if (path.size() > HybridVsock::maxSocketPath) return finish(id, -1, 0, failed(a.port, ENAMETOOLONG));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto fd = std::make_shared<UniqueFd>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!*fd) return finish(id, -1, 0, failed(a.port, errno));
  int r;
  do {
    r = ::connect(fd->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  std::weak_ptr<HybridVsockConnector> weak = weak_from_this();
  // A non-blocking connect on a Unix socket reports a full backlog as EAGAIN. This socket is
  // dropped on return, and the next try makes a new one.
  if (r != 0 && errno == EAGAIN) {
    // The guest is not accepting (paused or busy): try again shortly, until the deadline.
    a.retry = loop_->after(kBacklogRetry, [weak, id] {
      if (auto self = weak.lock()) self->begin(id);
    });
    return;
  }
  if (r != 0) return finish(id, -1, 0, failed(a.port, errno));
  const std::string request = HybridVsock::connectLine(a.port);
  // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. A request sent only in part
  // counts as refused.
  if (::send(fd->get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return finish(id, -1, 0, refused(a.port));
  a.fd = fd;
  a.answer = loop_->watch(fd->get(), WatchMode::repeating, [weak, id] {
    if (auto self = weak.lock()) self->readable(id);
  });
}

// Reads what the guest sent, one byte at a time so nothing past the answer's line feed is taken.
void HybridVsockConnector::readable(uint64_t id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  Attempt& a = *it->second;
  for (;;) {
    char c;
    ssize_t n = ::recv(a.fd->get(), &c, 1, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // What came so far stays in line until the repeating watch calls again: "OK 50" may be
    // followed later by "00" and the line feed.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) return finish(id, -1, 0, refused(a.port));
    if (c != '\n') {
      if (a.line.size() >= kMaxLine) return finish(id, -1, 0, refused(a.port));
      a.line.push_back(c);
      continue;
    }
    auto assigned = HybridVsock::parseOK(a.line);
    if (!assigned) return finish(id, -1, 0, refused(a.port));
    // Ended before the descriptor is released, so the loop does not watch a socket that is about
    // to belong to the caller.
    a.answer->cancel();
    int fd = a.fd->release();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return finish(id, fd, *assigned, {});
  }
}

}  // namespace tavrin
