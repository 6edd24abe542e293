#include "platform/HybridVsockConnector.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/UniqueFd.h"
#include "protocol/HybridVsock.h"

namespace tavrin::HybridVsockConnector {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBacklogRetry = std::chrono::milliseconds(50);
constexpr size_t kMaxLine = 64;

struct Attempt {
  std::filesystem::path socket;
  uint32_t port = 0;
  Clock::time_point deadline;
  Clock::time_point retryAt;  // while the guest's backlog is full
  Done done;
  UniqueFd fd;
  std::string line;
  bool waiting = false;  // registered with epoll for the answer
};

class Connector {
 public:
  Connector() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
    std::thread([this] { run(); }).detach();
  }

  void submit(Attempt attempt) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      incoming_.push_back(std::move(attempt));
    }
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

 private:
  static std::string failed(uint32_t port, int error) {
    return "Connection to guest port " + std::to_string(port) + " failed: " + std::strerror(error);
  }
  static std::string refused(uint32_t port) {
    return "Connection to guest port " + std::to_string(port) + " was refused.";
  }

  void finish(std::list<Attempt>::iterator it, int fd, uint32_t assigned, const std::string& error) {
    if (it->waiting) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->fd.get(), nullptr);
    Done done = std::move(it->done);
    pending_.erase(it);
    done(fd, assigned, error);
  }

  // Connects and sends the request; false when the attempt ended (done was called).
  bool begin(std::list<Attempt>::iterator it) {
    sockaddr_un addr{};
    const std::string& path = it->socket.native();
    if (path.size() > HybridVsock::maxSocketPath) {
      finish(it, -1, 0, failed(it->port, ENAMETOOLONG));
      return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
      finish(it, -1, 0, failed(it->port, errno));
      return false;
    }
    int r;
    do {
      r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (r != 0 && errno == EINTR);
    if (r != 0 && errno == EAGAIN) {
      // The guest is not accepting (paused or busy): try again shortly, until the deadline.
      it->retryAt = Clock::now() + kBacklogRetry;
      return true;
    }
    if (r != 0) {
      finish(it, -1, 0, failed(it->port, errno));
      return false;
    }
    const std::string request = HybridVsock::connectLine(it->port);
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      finish(it, -1, 0, refused(it->port));
      return false;
    }
    it->fd = std::move(fd);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = &*it;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, it->fd.get(), &ev);
    it->waiting = true;
    return true;
  }

  // Reads what the guest sent, one byte at a time so nothing past the answer's line feed is taken.
  void readable(std::list<Attempt>::iterator it) {
    for (;;) {
      char c;
      ssize_t n = ::recv(it->fd.get(), &c, 1, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return finish(it, -1, 0, refused(it->port));
      if (c != '\n') {
        if (it->line.size() >= kMaxLine) return finish(it, -1, 0, refused(it->port));
        it->line.push_back(c);
        continue;
      }
      auto assigned = HybridVsock::parseOK(it->line);
      if (!assigned) return finish(it, -1, 0, refused(it->port));
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->fd.get(), nullptr);
      it->waiting = false;
      int fd = it->fd.release();
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return finish(it, fd, *assigned, {});
    }
  }

  void run() {
    std::vector<epoll_event> events(64);
    for (;;) {
      auto now = Clock::now();
      // Expired attempts and due retries.
      for (auto it = pending_.begin(); it != pending_.end();) {
        auto next = std::next(it);
        if (now >= it->deadline)
          finish(it, -1, 0, refused(it->port));
        else if (!it->fd && now >= it->retryAt)
          begin(it);
        it = next;
      }
      int timeoutMs = -1;
      for (auto& a : pending_) {
        auto wakeAt = a.fd ? a.deadline : std::min(a.deadline, a.retryAt);
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - Clock::now()).count();
        int clamped = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
        timeoutMs = timeoutMs < 0 ? clamped : std::min(timeoutMs, clamped);
      }
      int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeoutMs);
      if (n < 0) continue;
      for (int i = 0; i < n; ++i) {
        if (!events[i].data.ptr) {
          uint64_t count;
          (void)!::read(wake_.get(), &count, sizeof count);
          std::list<Attempt> fresh;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            fresh.swap(incoming_);
          }
          while (!fresh.empty()) {
            pending_.splice(pending_.end(), fresh, fresh.begin());
            begin(std::prev(pending_.end()));
          }
          continue;
        }
        auto* attempt = static_cast<Attempt*>(events[i].data.ptr);
        auto it =
            std::find_if(pending_.begin(), pending_.end(), [attempt](Attempt& a) { return &a == attempt; });
        if (it != pending_.end()) readable(it);
      }
    }
  }

  UniqueFd epoll_;
  UniqueFd wake_;
  std::mutex mutex_;
  std::list<Attempt> incoming_;
  std::list<Attempt> pending_;  // only the connector's thread touches these
};

Connector& connector() {
  static Connector* c = new Connector;  // lives until exit, like its thread
  return *c;
}

}  // namespace

void connect(const std::filesystem::path& dir, uint32_t port, double timeoutSeconds, Done done) {
  Attempt attempt;
  attempt.socket = HybridVsock::guestSocket(dir);
  attempt.port = port;
  attempt.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(std::max(0.0, timeoutSeconds)));
  attempt.done = std::move(done);
  connector().submit(std::move(attempt));
}

}  // namespace tavrin::HybridVsockConnector
