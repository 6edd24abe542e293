/*
 * Gives a virtual machine its vsock device over Unix sockets in a private runtime folder. Ports
 * served by the host are listening sockets watched on the run loop, while connections to guest
 * ports go through one HybridVsockConnector. The folder is created on first need, by
 * ensureFolder() or by a listener, and mutex_ guards it together with the listener list and
 * closed_. close() is final: it ends the listeners, has the handshakes in flight refused and
 * deletes the folder, after which no new folder or listener is made.
 */
#include "platform/virtualization/HybridVsockDevice.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/Files.h"
#include "base/LogSink.h"
#include "base/UniqueFd.h"
#include "platform/files/Xdg.h"
#include "platform/virtualization/HybridVsockConnector.h"
#include "protocol/HybridVsock.h"

namespace tavrin {

namespace fs = std::filesystem;

// A port and the watch that accepts for it. The socket itself is handed to the watch, so no
// descriptor is kept here.
struct HybridVsockDevice::Listener {
  uint32_t port = 0;
  std::shared_ptr<Watch> accepting;
};

namespace {

// The guest answers a CONNECT at once when it serves the port; a silent one is refused after this.
constexpr double kHybridConnectTimeout = 10;

// Folders of boots whose host process has ended (a crash leaves them behind).
void removeStaleFolders(const fs::path& runtime, const std::string& prefix) {
  // Without a prefix of its own, no folder is known to be ours.
  if (prefix.empty()) return;
  std::error_code ec;
  for (auto& entry : fs::directory_iterator(runtime, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0 || !entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    // A process id: a few digits, never worth a long read.
    auto text = Files::readSmall(entry.path() / "owner", 64);
    long owner = 0;
    std::istringstream in(text ? *text : std::string());
    // A missing or unreadable file gives an empty string and fails here, so the folder is kept;
    // its host may not have written the file yet.
    if (!(in >> owner) || owner <= 0) continue;
    // Signal 0 only tests for existence. ESRCH alone proves the host gone; with EPERM it is alive
    // under another user, and the folder stays.
    if (::kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH) continue;
    fs::remove_all(entry.path(), ec);
  }
}

// Takes every waiting connection in one call and stops when accept4 reports EAGAIN, which needs
// the listening socket to be non-blocking. It runs on the loop, so the delegate is asked directly.
void acceptAll(int fd, uint32_t port, const std::weak_ptr<VirtioSocketListenerDelegate>& delegate) {
  for (;;) {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // A signal, or a peer that left while waiting, says nothing about the connections behind it,
      // so the loop goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    auto connection = std::make_shared<VirtioSocketConnection>(conn, port, 0);
    auto d = delegate.lock();
    if (!d || !d->shouldAcceptNewConnection(connection)) connection->close();
  }
}

}  // namespace

// connector_ is built from the member loop_, as the parameter has been moved from by then; loop_
// must therefore be declared before it.
HybridVsockDevice::HybridVsockDevice(std::shared_ptr<RunLoop> loop, std::string folderPrefix,
                                     LogSink::Writer log)
    : loop_(std::move(loop)),
      folderPrefix_(std::move(folderPrefix)),
      log_(std::move(log)),
      connector_(HybridVsockConnector::make(loop_)) {}

HybridVsockDevice::~HybridVsockDevice() {
  close();
}

fs::path HybridVsockDevice::folder() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return folder_;
}

Status HybridVsockDevice::ensureFolder() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ensureFolderLocked();
}

Status HybridVsockDevice::ensureFolderLocked() {
  // Comes before the folder check, because close() leaves folder_ set after the folder is deleted.
  if (closed_) return Status::error("The virtual machine has stopped.");
  if (!folder_.empty()) return Status::OK();
  try {
    auto runtimeDir = Xdg::runtimeDir();
    if (!runtimeDir) return Status::error("Cannot create the vsock folder: " + runtimeDir.message());
    const fs::path& runtime = *runtimeDir;
    removeStaleFolders(runtime, folderPrefix_);
    std::string tmpl = (runtime / (folderPrefix_ + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()))
      return Status::error(std::string("Cannot create the vsock folder: ") + std::strerror(errno));
    folder_ = tmpl;
    // Whose boot this is, so a later host can clear it away after a crash.
    std::ofstream(folder_ / "owner") << ::getpid() << "\n";
  } catch (const std::exception& e) {
    return Status::error(std::string("Cannot create the vsock folder: ") + e.what());
  }
  // Tested with the largest 32-bit port, whose ten digits are the most a port can take. Failing
  // now, and clearing folder_, is simpler for callers than an error on some ports only.
  if (HybridVsock::hostSocket(folder_, 4294967295u).native().size() > HybridVsock::maxSocketPath) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
    folder_.clear();
    return Status::error("The runtime folder's path is too long for vsock sockets.");
  }
  return Status::OK();
}

// Takes the listeners out under the mutex and ends them after releasing it. Calling it again does
// nothing, so the destructor can call it after an explicit close.
void HybridVsockDevice::close() {
  std::vector<std::unique_ptr<Listener>> all;
  fs::path dir;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    guestRunning_ = false;
    all = std::move(listeners_);
    dir = folder_;
  }
  for (auto& l : all) finish(std::move(l));
  // Handshakes still in flight are refused; the connector goes with this device.
  auto connector = connector_;
  // The connector must be closed on the loop. The posted function holds its own reference, so the
  // connector lasts until then even if this device is destroyed first.
  if (loop_->isLoopThread())
    connector->close();
  else
    loop_->post([connector] { connector->close(); });
  if (!dir.empty()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

void HybridVsockDevice::connect(uint32_t port, ConnectCompletion completion) {
  fs::path dir = folder();
  if (!guestRunning_ || dir.empty()) {
    loop_->post([completion] { completion(Status::error("The virtual machine is not running.")); });
    return;
  }
  // Captured instead of this, so the callback does not depend on the device still being there.
  auto loop = loop_;
  connector_->connect(dir, port, kHybridConnectTimeout,
                      [loop, port, completion](Result<HybridVsockConnector::Handshake> handshake) {
                        // The connector may answer before its connect() returns, so the result is
                        // posted once more and completion never runs inside this call.
                        if (!handshake) {
                          loop->post([completion, status = handshake.status()] { completion(status); });
                          return;
                        }
                        // Built before posting, so the descriptor has an owner while the result
                        // waits on the loop.
                        auto connection = std::make_shared<VirtioSocketConnection>(handshake->fd, port,
                                                                                   handshake->assignedPort);
                        loop->post([completion, connection] { completion(connection); });
                      });
}

// Replaces the port's listener. It works before the guest runs, creating the folder if needed; an
// error is only logged, as nothing is returned. If listening fails, the previous listener is ended
// all the same and the port has none.
void HybridVsockDevice::setSocketListener(std::weak_ptr<VirtioSocketListenerDelegate> delegate,
                                          uint32_t port) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<std::string> error;
  if (auto ready = ensureFolderLocked(); !ready) error = ready.message();
  std::unique_ptr<Listener> previous;
  if (!error) {
    previous = takeListenerLocked(port);
    auto l = std::make_unique<Listener>();
    l->port = port;
    auto listening = HybridVsock::listenUnix(HybridVsock::hostSocket(folder_, port));
    if (!listening) {
      error = listening.message();
    } else {
      auto fd = std::make_shared<UniqueFd>(std::move(*listening));
      // Accepted on the loop: a peer that leaves before the accept must not block it.
      ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
      int raw = fd->get();
      // The handler uses the bare number, so fd goes along as the last argument to keep the socket
      // open for as long as the watch needs it.
      l->accepting = loop_->watch(
          raw, WatchMode::repeating, [raw, port, delegate] { acceptAll(raw, port, delegate); }, fd);
      listeners_.push_back(std::move(l));
    }
  }
  // Released before the old watch is cancelled and the log is written, so neither runs under the
  // mutex.
  lock.unlock();
  finish(std::move(previous));
  if (error)
    LogSink::write(log_, "vsock listener for host port " + std::to_string(port) + " unavailable: " + *error);
}

void HybridVsockDevice::removeSocketListener(uint32_t port) {
  std::unique_ptr<Listener> l;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    l = takeListenerLocked(port);
    // Unlinked under the mutex, so a listener set for the same port at that moment cannot lose its
    // new file.
    if (l && !folder_.empty()) ::unlink(HybridVsock::hostSocket(folder_, port).c_str());
  }
  finish(std::move(l));
}

// The caller holds mutex_. Null means the port had no listener, which finish() accepts.
std::unique_ptr<HybridVsockDevice::Listener> HybridVsockDevice::takeListenerLocked(uint32_t port) {
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if ((*it)->port == port) {
      auto l = std::move(*it);
      listeners_.erase(it);
      return l;
    }
  }
  return nullptr;
}

void HybridVsockDevice::finish(std::unique_ptr<Listener> l) {
  // Its socket closes once the loop lets go of the watch.
  if (l && l->accepting) l->accepting->cancel();
}

}  // namespace tavrin
