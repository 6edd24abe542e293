#include "SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QLocalSocket>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "protocol/HybridVsock.h"

namespace tavrin::app {

namespace fs = std::filesystem;

namespace {
fs::path lockPath(const fs::path& runtime) {
  return runtime / "tavrin-app.lock";
}
fs::path socketPath(const fs::path& runtime) {
  return runtime / "tavrin-app.sock";
}
}  // namespace

SingleInstance::SingleInstance(int lockFd, fs::path socket) : lockFd_(lockFd), socket_(std::move(socket)) {
  // Only this user reaches the socket: the runtime folder is private, and the socket too.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

SingleInstance::~SingleInstance() {
  server_.close();
  ::close(lockFd_);
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const fs::path& runtime) {
  const fs::path lock = lockPath(runtime);
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + lock.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(fd, socketPath(runtime)));
}

bool SingleInstance::listen() {
  // We hold the lock: a socket file left there is a dead app's.
  QLocalServer::removeServer(QString::fromStdString(socket_.string()));
  return server_.listen(QString::fromStdString(socket_.string()));
}

void SingleInstance::accept() {
  while (QLocalSocket* peer = server_.nextPendingConnection()) {
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool ours =
        ::getsockopt(static_cast<int>(peer->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
        cred.uid == ::getuid();
    peer->disconnectFromServer();
    peer->deleteLater();
    if (ours) emit raiseRequested();
  }
}

bool SingleInstance::askFirst(const fs::path& runtime, int waitMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  do {
    // The first app may still be starting: its lock is held before it listens.
    if (auto connected = HybridVsock::connectUnix(socketPath(runtime))) {
      // It answers by closing once it has seen us.
      pollfd p{connected->get(), POLLIN, 0};
      return ::poll(&p, 1, 2000) == 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

}  // namespace tavrin::app
