/*
 * Relays stream connections between a guest's vsock packets and the host's non-blocking Unix
 * sockets, without ever waiting on either side. Socket events enter through onReady and guest
 * packets through fromGuest; both update a connection's state and, when it owes the guest
 * something, put it in the work queue. nextForGuest drains that queue one packet at a time, and
 * reads a socket only at that moment. Connections are found by a key made of both ports, and a
 * reset can destroy one in the middle of a call, so code that runs afterwards looks it up again by
 * key. Connections closing in both directions sit in a time-ordered list that nextDeadline and
 * expire work through.
 */
#include "platform/virtualization/vhostvsock/VsockConnections.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "protocol/HybridVsock.h"

namespace tavrin {

namespace {

// A non-blocking connection to a Unix socket; invalid when nothing accepts there now.
UniqueFd connectUnixNow(const std::filesystem::path& path) {
  const std::string p = path.string();
  // A longer path would overrun sun_path in the memcpy below, so it counts as nobody listening.
  if (p.size() > HybridVsock::maxSocketPath) return UniqueFd();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.data(), p.size());
  // A Unix stream connect settles at once: it either succeeds or fails, with EAGAIN when the
  // listener's backlog is full. There is no pending state to poll for, so any failure is a
  // refusal.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

}  // namespace

VsockConnections::VsockConnections(std::filesystem::path vsockDir, uint64_t guestCid, Log log, Watch watch,
                                   Now now)
    : dir_(std::move(vsockDir)),
      guestCid_(guestCid),
      log_(std::move(log)),
      watch_(std::move(watch)),
      now_(std::move(now)) {}

VsockConnections::~VsockConnections() = default;

void VsockConnections::acceptClient(UniqueFd fd) {
  // The number is taken before the move, which leaves fd empty.
  const int raw = fd.get();
  clients_[raw] = Client{std::move(fd), {}};
  watch_(raw, EPOLLIN);
}

void VsockConnections::onReady(int fd, uint32_t events) {
  if (clients_.count(fd)) return readClientLine(fd);
  auto found = byFd_.find(fd);
  // An event for a descriptor that has been dropped in the meantime is ignored.
  if (found == byFd_.end()) return;
  const uint64_t key = found->second;
  Conn& conn = *conns_.at(key);
  if (!conn.connected()) {
    // The client gave up waiting: the guest's answer, if it comes, finds nobody.
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
      conn.state == State::requested ? resetAndDrop(conn) : drop(conn);
    return;
  }
  // Hang-up and error also count as readable, because the read in serve is what discovers the end
  // of file or the error. epoll reports those two unasked, hence the test that input was really
  // being watched.
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && (conn.watched & EPOLLIN)) conn.readable = true;
  if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && !conn.toUnix.empty()) {
    flush(conn);  // may drop the connection
  } else {
    updateWatch(conn);
  }
  // By key, not by reference: flush may have destroyed conn.
  offer(key);
}

void VsockConnections::readClientLine(int fd) {
  Client& client = clients_.at(fd);
  // One byte at a time: whatever follows the line belongs to the connection.
  for (;;) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // End of file, an error or an overlong line ends the client. The length is tested before the
    // newline, so at most 63 characters may precede it: with 64 stored, even a newline arriving
    // next is refused.
    if (n <= 0 || client.line.size() >= 64) break;
    if (c != '\n') {
      client.line.push_back(c);
      continue;
    }
    std::optional<uint32_t> port = HybridVsock::parseConnect(client.line);
    // A malformed line or a full table closes the client without a reply, by way of the cleanup
    // after the loop.
    if (!port || conns_.size() >= kMaxConnections) break;
    auto conn = std::make_unique<Conn>();
    conn->guestPort = *port;
    conn->hostPort = allocateHostPort(*port);
    conn->fd = std::move(client.fd);
    // A new Conn starts with watched at 0, so the client's watch is removed first to make that
    // true; updateWatch below then compares against the real state.
    watch_(fd, 0);
    // The descriptor has already moved into conn, so this does not close it. The client reference
    // is dead from here on.
    clients_.erase(fd);
    const uint64_t key = keyOf(conn->hostPort, conn->guestPort);
    byFd_[fd] = key;
    Conn& placed = *(conns_[key] = std::move(conn));
    updateWatch(placed);
    offer(placed);
    return;
  }
  watch_(fd, 0);
  clients_.erase(fd);
}

// Only the pair of host and guest port has to be unique, so two connections to different guest
// ports may share a host port. After 4294967295 the counter wraps to 0 and restarts at 49152. The
// search ends because the connection limit is far below the number of ports.
uint32_t VsockConnections::allocateHostPort(uint32_t guestPort) {
  for (;;) {
    const uint32_t port = nextHostPort_++;
    if (nextHostPort_ == 0) nextHostPort_ = 49152;
    if (!conns_.count(keyOf(port, guestPort))) return port;
  }
}

Status VsockConnections::fromGuest(const vsock::Header& h, std::span<const uint8_t> payload) {
  // Only the guest's own address is accepted, and only to the host.
  if (h.srcCid != guestCid_ || h.dstCid != vsock::kHostCid) return Status::OK();
  const auto op = static_cast<vsock::Op>(h.op);
  // The guest's destination is the host port and its source the guest port, so a packet from guest
  // port 1024 to host port 5000 has the key 5000 << 32 | 1024. packet() splits the key the other
  // way round for replies.
  const uint64_t key = keyOf(h.dstPort, h.srcPort);
  auto found = conns_.find(key);
  if (h.type != vsock::kTypeStream || found == conns_.end()) {
    if (h.type == vsock::kTypeStream && op == vsock::Op::request) {
      guestConnects(h);
    } else if (op != vsock::Op::rst) {
      // A stray packet is answered with a reset, but a reset never is, or the two sides could
      // answer each other without end.
      resets_.push_back(key);
    }
  } else {
    Conn& conn = *found->second;
    // Every packet on a known connection carries the guest's current buffer size and count of
    // consumed bytes, so they are taken before the operation is looked at.
    conn.peerBufAlloc = h.bufAlloc;
    conn.peerFwdCnt = h.fwdCnt;
    if (credit(conn) > 0) conn.creditRequested = false;  // one request for each time credit runs out
    onConnection(conn, op, h, payload);
    offer(key);  // its credit or its answers may have given it work
  }
  // Only nextForGuest shortens this queue, so a guest that provokes resets without supplying
  // receive buffers would grow it without bound.
  if (resets_.size() > kMaxPendingResets) {
    return Status::error("the guest floods the device with requests");
  }
  return Status::OK();
}

void VsockConnections::onConnection(Conn& conn, vsock::Op op, const vsock::Header& h,
                                    std::span<const uint8_t> payload) {
  switch (op) {
    case vsock::Op::response:
      // The OK line is written before the state becomes open, so it precedes any guest bytes on
      // the socket. A second answer, or a client that cannot take the line, ends the connection.
      if (conn.connected() || !writeAll(conn.fd.get(), HybridVsock::okLine(conn.hostPort))) {
        resetAndDrop(conn);
        break;
      }
      conn.state = State::open;
      updateWatch(conn);
      break;
    case vsock::Op::rst:
      drop(conn);
      break;
    case vsock::Op::shutdown:
      if (!conn.connected()) {
        resetAndDrop(conn);
        break;
      }
      // The flags are from the guest's point of view: its send side is the direction toward the
      // host, its receive side the one toward the guest.
      shut(conn, (h.flags & vsock::kShutdownSend) != 0, (h.flags & vsock::kShutdownReceive) != 0);
      // Needed even with nothing buffered: flush is what passes the shutdown on to the Unix socket
      // and finishes a connection that is now closed both ways.
      flush(conn);
      break;
    case vsock::Op::rw:
      guestWrites(conn, payload);
      break;
    case vsock::Op::creditUpdate:
      updateWatch(conn);
      break;
    case vsock::Op::creditRequest:
      conn.creditUpdateQueued = true;
      break;
    default:
      resetAndDrop(conn);
      break;
  }
}

void VsockConnections::guestWrites(Conn& conn, std::span<const uint8_t> payload) {
  if (!conn.sendsToHost()) {
    resetAndDrop(conn);
  } else if (conn.rxCnt - conn.advertisedFwdCnt + payload.size() > kBufAlloc) {
    // Beyond the credit the guest was given, whatever the Unix side has taken meanwhile.
    log_("vsock: the guest sent more than its credit on port " + std::to_string(conn.hostPort) +
         "; connection reset");
    resetAndDrop(conn);
  } else {
    conn.rxCnt += static_cast<uint32_t>(payload.size());
    conn.toUnix.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    // buffered_ is the sum of all toUnix sizes; flush and drop subtract what they remove.
    buffered_ += payload.size();
    flush(conn);
  }
}

void VsockConnections::guestConnects(const vsock::Header& h) {
  const uint64_t key = keyOf(h.dstPort, h.srcPort);
  UniqueFd fd;
  // At the connection limit no socket is opened, and the guest gets the same reset as when nobody
  // listens.
  if (conns_.size() < kMaxConnections) fd = connectUnixNow(HybridVsock::hostSocket(dir_, h.dstPort));
  if (!fd) {
    resets_.push_back(key);
    return;
  }
  auto conn = std::make_unique<Conn>();
  conn->hostPort = h.dstPort;
  conn->guestPort = h.srcPort;
  // The Unix side is already connected, so this connection skips the requesting states and owes
  // only its response.
  conn->state = State::open;
  conn->responseOwed = true;
  conn->peerBufAlloc = h.bufAlloc;
  conn->peerFwdCnt = h.fwdCnt;
  conn->fd = std::move(fd);
  byFd_[conn->fd.get()] = key;
  Conn& placed = *(conns_[key] = std::move(conn));
  updateWatch(placed);
  offer(placed);
}

bool VsockConnections::hasWork(const Conn& conn) const {
  return conn.state == State::requesting || conn.responseOwed || conn.creditUpdateQueued || sendable(conn);
}

void VsockConnections::offer(Conn& conn) {
  // The queued flag keeps a connection in the list at most once. drop removes just the one entry
  // inWork points to, so a second would be left dangling.
  if (conn.queued || !hasWork(conn)) return;
  conn.inWork = work_.insert(work_.end(), &conn);
  conn.queued = true;
}

// For callers whose connection may have been dropped by the work just done; a missing key is
// simply ignored.
void VsockConnections::offer(uint64_t key) {
  auto found = conns_.find(key);
  if (found != conns_.end()) offer(*found->second);
}

void VsockConnections::resetAndDrop(Conn& conn) {
  // The key is queued before drop, which frees conn.
  resets_.push_back(keyOf(conn.hostPort, conn.guestPort));
  drop(conn);
}

void VsockConnections::drop(Conn& conn) {
  const int fd = conn.fd.get();
  // The watch goes before the descriptor is closed, since the system may give the same number to
  // the next socket. An entry in closing_ may stay behind; nextDeadline discards it. conn must not
  // be touched after this method.
  if (conn.watched) watch_(fd, 0);
  if (conn.queued) work_.erase(conn.inWork);
  buffered_ -= conn.toUnix.size();
  byFd_.erase(fd);
  conns_.erase(keyOf(conn.hostPort, conn.guestPort));  // closes fd
}

void VsockConnections::flush(Conn& conn) {
  size_t sent = 0;
  while (sent < conn.toUnix.size()) {
    ssize_t n = ::send(conn.fd.get(), conn.toUnix.data() + sent, conn.toUnix.size() - sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      // The Unix side is gone, so the bytes still buffered are discarded with the connection.
      resetAndDrop(conn);
      return;
    }
    sent += static_cast<size_t>(n);
  }
  conn.toUnix.erase(0, sent);
  buffered_ -= sent;
  // Only bytes the socket took count as forwarded. A credit update is queued once 65536 of them, a
  // quarter of the 262144-byte buffer, have not been advertised. The callers then offer the
  // connection to the work queue.
  conn.fwdCnt += static_cast<uint32_t>(sent);
  // Credit comes back to the guest in steps, not with every forwarded byte.
  if (conn.fwdCnt - conn.advertisedFwdCnt >= kBufAlloc / 4) conn.creditUpdateQueued = true;
  // Passed on as soon as the last byte is; shutting a shut socket again is harmless.
  if (conn.toUnix.empty() && conn.connected() && !conn.sendsToHost()) ::shutdown(conn.fd.get(), SHUT_WR);
  // finishIfDone returns true when it has destroyed conn, so the watch is updated only otherwise.
  if (!finishIfDone(conn)) updateWatch(conn);
}

void VsockConnections::shut(Conn& conn, bool towardHost, bool towardGuest) {
  // A direction once shut stays shut, whatever the new flags say. From towardHostShut, shutting
  // the guest's direction gives closing.
  const bool hostward = !conn.sendsToHost() || towardHost;
  const bool guestward = !conn.receivesFromHost() || towardGuest;
  const State before = conn.state;
  conn.state = hostward && guestward ? State::closing
               : hostward            ? State::towardHostShut
               : guestward           ? State::towardGuestShut
                                     : State::open;
  // The time is taken only on first entering closing, so repeated shutdown packets cannot push the
  // deadline back.
  if (conn.state == State::closing && before != State::closing) {
    conn.closingSince = now_();
    closing_.emplace_back(conn.closingSince, keyOf(conn.hostPort, conn.guestPort));
  }
}

bool VsockConnections::finishIfDone(Conn& conn) {
  if (conn.state != State::closing || !conn.toUnix.empty()) return false;
  resetAndDrop(conn);
  return true;
}

std::optional<VsockConnections::Clock::time_point> VsockConnections::nextDeadline() {
  while (!closing_.empty()) {
    auto [since, key] = closing_.front();
    auto found = conns_.find(key);
    // The key alone is not enough: the same ports may belong to a newer connection by now, so the
    // start time must match as well. All entries get the same timeout and are added in clock
    // order, so the front one is the earliest due.
    if (found != conns_.end() && found->second->state == State::closing &&
        found->second->closingSince == since)
      return since + kClosingTimeout;
    closing_.pop_front();
  }
  return std::nullopt;
}

void VsockConnections::expire() {
  const Clock::time_point now = now_();
  size_t reset = 0;
  for (auto due = nextDeadline(); due && *due <= now; due = nextDeadline()) {
    // nextDeadline has just checked that the front entry is live, so at() finds it. Dropping the
    // connection makes that entry stale, and the next nextDeadline call removes it.
    resetAndDrop(*conns_.at(closing_.front().second));
    ++reset;
  }
  if (reset)
    log_("vsock: " + std::to_string(reset) +
         " connection(s) shut down both ways were reset, their bytes not taken by the host dropped");
}

void VsockConnections::updateWatch(Conn& conn) {
  uint32_t want = 0;
  if (!conn.connected()) {
    // Before the guest answers, only the client's hang-up matters; bytes it sends early stay in
    // its socket.
    want = EPOLLRDHUP;
  } else {
    // Input is not asked for while readable is set. serve clears the flag when the socket runs dry
    // and calls here again to resume the watch.
    if (!conn.readable && conn.receivesFromHost()) want |= EPOLLIN;
    if (!conn.toUnix.empty()) want |= EPOLLOUT;
  }
  if (want != conn.watched) {
    conn.watched = want;
    watch_(conn.fd.get(), want);
  }
}

uint32_t VsockConnections::credit(const Conn& conn) {
  // Bytes sent but not yet consumed by the guest, modulo 2^32. With txCnt wrapped to 100 and
  // peerFwdCnt at 4294967196 that is 200, which leaves 65336 of a 65536-byte buffer. The
  // comparison below yields zero, not a huge number, if the guest shrinks its buffer below what is
  // in flight.
  const uint32_t inFlight = conn.txCnt - conn.peerFwdCnt;
  return inFlight >= conn.peerBufAlloc ? 0 : conn.peerBufAlloc - inFlight;
}

bool VsockConnections::sendable(const Conn& conn) const {
  // Also true with no credit as long as none has been requested, because serve then has a credit
  // request to send.
  return conn.readable && conn.receivesFromHost() && (credit(conn) > 0 || !conn.creditRequested);
}

std::vector<uint8_t> VsockConnections::packet(uint64_t key, vsock::Op op, uint32_t flags,
                                              std::span<const uint8_t> payload) {
  vsock::Header h;
  h.srcCid = vsock::kHostCid;
  h.dstCid = guestCid_;
  h.srcPort = static_cast<uint32_t>(key >> 32);
  h.dstPort = static_cast<uint32_t>(key);
  h.len = static_cast<uint32_t>(payload.size());
  h.op = static_cast<uint16_t>(op);
  h.flags = flags;
  auto found = conns_.find(key);
  // Every packet but a reset tells the guest how much was consumed. What was told is recorded,
  // because guestWrites measures the guest's credit against exactly that number.
  if (found != conns_.end() && op != vsock::Op::rst) {
    h.bufAlloc = kBufAlloc;
    h.fwdCnt = found->second->fwdCnt;
    found->second->advertisedFwdCnt = h.fwdCnt;
  }
  auto head = vsock::encodeHeader(h);
  // Sized once: growing it by insert() trips a false -Warray-bounds in GCC 12.
  std::vector<uint8_t> out(head.size() + payload.size());
  std::copy(head.begin(), head.end(), out.begin());
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(head.size()));
  return out;
}

std::optional<std::vector<uint8_t>> VsockConnections::nextForGuest(size_t room) {
  // Resets carry no payload, so they go out even when room is 0.
  if (!resets_.empty()) {
    const uint64_t key = resets_.front();
    resets_.pop_front();
    return packet(key, vsock::Op::rst, 0, {});
  }
  while (!work_.empty()) {
    Conn& conn = *work_.front();
    // The entry is removed and the flag cleared before serve, which may drop the connection; drop
    // would otherwise erase an entry that is no longer in the list.
    work_.pop_front();
    conn.queued = false;
    // Kept because conn may not survive serve.
    const uint64_t key = keyOf(conn.hostPort, conn.guestPort);
    bool noRoom = false;
    std::optional<std::vector<uint8_t>> out = serve(conn, room, noRoom);
    if (noRoom) {
      conn.inWork = work_.insert(work_.begin(), &conn);  // keeps its turn for a larger buffer
      conn.queued = true;
      return std::nullopt;
    }
    offer(key);  // to the back when it has more, so one busy socket does not starve the others
    if (out) return out;
  }
  return std::nullopt;
}

// One packet of conn's work, its answers before its data; absent when its socket had nothing after all.
std::optional<std::vector<uint8_t>> VsockConnections::serve(Conn& conn, size_t room, bool& noRoom) {
  const uint64_t key = keyOf(conn.hostPort, conn.guestPort);
  // The order matters: the request or the response must reach the guest before any data on the
  // connection.
  if (conn.state == State::requesting) {
    conn.state = State::requested;
    return packet(key, vsock::Op::request, 0, {});
  }
  if (conn.responseOwed) {
    conn.responseOwed = false;
    return packet(key, vsock::Op::response, 0, {});
  }
  if (conn.creditUpdateQueued) {
    conn.creditUpdateQueued = false;
    return packet(key, vsock::Op::creditUpdate, 0, {});
  }
  if (!sendable(conn)) return std::nullopt;
  const uint32_t allowed = credit(conn);
  if (allowed == 0) {
    conn.creditRequested = true;
    return packet(key, vsock::Op::creditRequest, 0, {});
  }
  const size_t size = std::min<size_t>({room, allowed, vsock::kMaxPayload});
  // Credit is above zero here, so a size of zero means the buffer has no space for payload.
  // Reading zero bytes would look like end of file.
  if (size == 0) {
    noRoom = true;
    return std::nullopt;
  }
  readBuffer_.resize(size);
  ssize_t n;
  do {
    n = ::recv(conn.fd.get(), readBuffer_.data(), size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    conn.txCnt += static_cast<uint32_t>(n);
    return packet(key, vsock::Op::rw, 0,
                  std::span<const uint8_t>(readBuffer_.data(), static_cast<size_t>(n)));
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // The socket is drained, so epoll has to report it again before the next read.
    conn.readable = false;
    updateWatch(conn);
    return std::nullopt;
  }
  if (n < 0) {
    resetAndDrop(conn);
    return std::nullopt;
  }
  // End of file: the Unix side sends no more, but the guest may still be sending, so only the
  // guest's direction is shut.
  conn.readable = false;
  shut(conn, false, true);
  // Built while the connection still exists, so it carries the current credit. If finishIfDone
  // then queues a reset, that goes out after this packet.
  std::vector<uint8_t> out = packet(key, vsock::Op::shutdown, vsock::kShutdownSend, {});
  if (!finishIfDone(conn)) updateWatch(conn);
  return out;
}

void VsockConnections::clear() {
  // Watches are removed while the descriptors are still open, and work_ is emptied before the
  // connections its pointers refer to. The guest is sent no resets.
  for (auto& [fd, client] : clients_) watch_(fd, 0);
  clients_.clear();
  for (auto& [key, conn] : conns_) {
    if (conn->watched) watch_(conn->fd.get(), 0);
  }
  work_.clear();
  conns_.clear();
  byFd_.clear();
  resets_.clear();
  buffered_ = 0;
  closing_.clear();
}

}  // namespace tavrin
