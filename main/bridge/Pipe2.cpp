#include "bridge/Pipe2.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "basics/Log.h"
#include "bridge/StreamCopy.h"
#include "platform/UniqueFd.h"

namespace tavrin {

Pipe2::Pipe2(UniqueFd tcp, std::shared_ptr<VirtioSocketConnection> conn,
             std::shared_ptr<BridgedConnections> table)
    : tcp_(std::move(tcp)), conn_(std::move(conn)), table_(std::move(table)) {}

Pipe2::~Pipe2() = default;

void Pipe2::run() {
  {
    std::lock_guard<std::mutex> guard(table_->lock_);
    table_->live_[this] = shared_from_this();
  }
  const int tcp = tcp_.get();
  const int vsock = conn_->fileDescriptor();
  // A Unix socket's default send queue (some 200 KiB) holds only a few of the 64 KiB splices
  // from TCP, so the copy thread toward the guest slept and was woken for nearly every one, and
  // the wake-ups cost more CPU than the bytes. A longer queue holds bytes in the kernel, not here;
  // the guest side's flow control is unchanged. Not a socket: the call fails and nothing changes.
  ::setsockopt(vsock, SOL_SOCKET, SO_SNDBUF, &vsockSendQueue, sizeof vsockSendQueue);
  if (!spawn(tcp, vsock)) {
    // Without a thread for one direction the other must not wait for it forever.
    ::shutdown(tcp, SHUT_RDWR);
    ::shutdown(vsock, SHUT_RDWR);
    directionEnded();
  }
  if (!spawn(vsock, tcp)) {
    ::shutdown(tcp, SHUT_RDWR);
    ::shutdown(vsock, SHUT_RDWR);
    directionEnded();
  }
}

namespace {

struct CopyJob {
  Pipe2* pipe;
  int from;
  int to;
  void (Pipe2::*body)(int, int);
};

void* copyThread(void* arg) {
  auto* job = static_cast<CopyJob*>(arg);
  CopyJob j = *job;
  delete job;
  (j.pipe->*j.body)(j.from, j.to);
  return nullptr;
}

}  // namespace

bool Pipe2::spawn(int from, int to) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, threadStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* job = new CopyJob{this, from, to, &Pipe2::copy};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, copyThread, job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete job;
    return false;
  }
  return true;
}

void Pipe2::copy(int from, int to) {
  copyStream(from, to, bufferSize);
  ::shutdown(to, SHUT_WR);
  directionEnded();
}

void Pipe2::directionEnded() {
  bool last;
  {
    std::lock_guard<std::mutex> guard(lock_);
    last = --remaining_ == 0;
  }
  if (!last) return;
  // Close before leaving the table: a connection counted as gone has no descriptor left open.
  tcp_.reset();
  conn_->close();
  // The table is what keeps this object alive: hold it here until this call returns.
  std::shared_ptr<Pipe2> self;
  {
    std::lock_guard<std::mutex> guard(table_->lock_);
    auto it = table_->live_.find(this);
    if (it != table_->live_.end()) {
      self = std::move(it->second);
      table_->live_.erase(it);
    }
  }
}

void BridgedConnections::dropAll() {
  std::vector<std::shared_ptr<Pipe2>> list;
  {
    std::lock_guard<std::mutex> guard(lock_);
    list.reserve(live_.size());
    for (auto& [_, pipe] : live_) list.push_back(pipe);
  }
  for (auto& pipe : list) {
    std::lock_guard<std::mutex> guard(pipe->lock_);
    bool wasCut = pipe->cut_;
    pipe->cut_ = true;
    // remaining_ > 0 under the lock: the descriptors are still open.
    if (!wasCut && pipe->remaining_ > 0) {
      ::shutdown(pipe->tcp_.get(), SHUT_RDWR);
      ::shutdown(pipe->conn_->fileDescriptor(), SHUT_RDWR);
    }
  }
  if (!list.empty())
    log("bridge: closed " + std::to_string(list.size()) + " window connection(s) to the stopped TavrinOS");
}

size_t BridgedConnections::liveCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return live_.size();
}

}  // namespace tavrin
