#include "bridge/Pipe2.h"

#include <sys/socket.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "base/UniqueFd.h"
#include "basics/Log.h"
#include "bridge/StreamCopy.h"

namespace tavrin {

CopyThread::CopyThread(CopyThread&& other) noexcept
    : id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}

CopyThread& CopyThread::operator=(CopyThread&& other) noexcept {
  if (this != &other) {
    join();
    id_ = other.id_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

bool CopyThread::start(void* (*body)(void*), void* arg, size_t stackSize) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stackSize);
  int rc = pthread_create(&id_, &attr, body, arg);
  pthread_attr_destroy(&attr);
  joinable_ = rc == 0;
  return joinable_;
}

void CopyThread::join() {
  if (!std::exchange(joinable_, false)) return;
  pthread_join(id_, nullptr);
}

Pipe2::Pipe2(UniqueFd tcp, std::shared_ptr<VirtioSocketConnection> conn, BridgedConnections& table)
    : tcp_(std::move(tcp)), conn_(std::move(conn)), table_(table) {}

Pipe2::~Pipe2() = default;

void Pipe2::run() {
  {
    std::lock_guard<std::mutex> guard(table_.lock_);
    table_.live_[this] = shared_from_this();
  }
  const int tcp = tcp_.get();
  const int vsock = conn_->fileDescriptor();
  // A Unix socket's default send queue (some 200 KiB) holds only a few of the 64 KiB splices
  // from TCP, so the copy thread toward the guest slept and was woken for nearly every one, and
  // the wake-ups cost more CPU than the bytes. A longer queue holds bytes in the kernel, not here;
  // the guest side's flow control is unchanged. Not a socket: the call fails and nothing changes.
  ::setsockopt(vsock, SOL_SOCKET, SO_SNDBUF, &vsockSendQueue, sizeof vsockSendQueue);
  bool started[2];
  {
    // A direction that ends at once waits here until its thread's handle is stored.
    std::lock_guard<std::mutex> guard(lock_);
    started[0] = spawn(0, tcp, vsock);
    started[1] = spawn(1, vsock, tcp);
  }
  for (int direction : {0, 1}) {
    if (started[direction]) continue;
    // Without a thread for one direction the other must not wait for it forever.
    ::shutdown(tcp, SHUT_RDWR);
    ::shutdown(vsock, SHUT_RDWR);
    directionEnded(direction);
  }
}

namespace {

struct CopyJob {
  Pipe2* pipe;
  int direction;
  int from;
  int to;
  void (Pipe2::*body)(int, int, int);
};

void* copyThread(void* arg) {
  auto* job = static_cast<CopyJob*>(arg);
  CopyJob j = *job;
  delete job;
  (j.pipe->*j.body)(j.direction, j.from, j.to);
  return nullptr;
}

}  // namespace

bool Pipe2::spawn(int direction, int from, int to) {
  auto* job = new CopyJob{this, direction, from, to, &Pipe2::copy};
  if (threads_[direction].start(copyThread, job, threadStackSize)) return true;
  delete job;
  return false;
}

void Pipe2::copy(int direction, int from, int to) {
  copyStream(from, to, bufferSize);
  ::shutdown(to, SHUT_WR);
  directionEnded(direction);
}

void Pipe2::directionEnded(int direction) {
  CopyThread mine, other;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (--remaining_ > 0) return;
    mine = std::move(threads_[direction]);
    other = std::move(threads_[1 - direction]);
  }
  // Close before leaving the table: a connection counted as gone has no descriptor left open.
  tcp_.reset();
  conn_->close();
  // The other direction has counted itself out and is returning.
  other.join();
  // The table is what keeps this object alive: held here until this call returns.
  auto [self, previous] = table_.retire(this, std::move(mine));
  previous.join();
}

BridgedConnections::Retired BridgedConnections::retire(const Pipe2* pipe, CopyThread ending) {
  std::shared_ptr<Pipe2> self;
  CopyThread previous;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = live_.find(pipe);
    if (it != live_.end()) {
      self = std::move(it->second);
      live_.erase(it);
    }
    previous = std::move(ended_);
    ended_ = std::move(ending);
  }
  drained_.notify_all();
  return {std::move(self), std::move(previous)};
}

void BridgedConnections::cut(const std::shared_ptr<Pipe2>& pipe) {
  std::lock_guard<std::mutex> guard(pipe->lock_);
  bool wasCut = pipe->cut_;
  pipe->cut_ = true;
  // remaining_ > 0 under the lock: the descriptors are still open.
  if (!wasCut && pipe->remaining_ > 0) {
    ::shutdown(pipe->tcp_.get(), SHUT_RDWR);
    ::shutdown(pipe->conn_->fileDescriptor(), SHUT_RDWR);
  }
}

size_t BridgedConnections::cutLive() {
  std::vector<std::shared_ptr<Pipe2>> list;
  {
    std::lock_guard<std::mutex> guard(lock_);
    list.reserve(live_.size());
    for (auto& [_, pipe] : live_) list.push_back(pipe);
  }
  for (auto& pipe : list) cut(pipe);
  return list.size();
}

void BridgedConnections::dropAll() {
  if (size_t n = cutLive())
    log("bridge: closed " + std::to_string(n) + " window connection(s) to the stopped TavrinOS");
}

BridgedConnections::~BridgedConnections() {
  cutLive();
  CopyThread last;
  {
    std::unique_lock<std::mutex> guard(lock_);
    drained_.wait(guard, [this] { return live_.empty(); });
    last = std::move(ended_);
  }
  last.join();
}

size_t BridgedConnections::liveCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return live_.size();
}

}  // namespace tavrin
