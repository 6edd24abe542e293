#pragma once
// The vsock connections between the guest and the host's Unix sockets, and their credit-based
// flow control. Host clients connect to <dir>/vsock.sock and write "CONNECT P\n"; a guest
// connection to host port P is joined to <dir>/vsock.sock_P. Buffers are bounded both ways:
// what the guest sends waits here only up to the credit advertised to it, and a Unix socket is
// read only when the guest has credit and a receive buffer for the bytes.
// The device's thread only (the loop it is served on).
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/Status.h"
#include "base/UniqueFd.h"
#include "platform/virtualization/vhostvsock/VsockPackets.h"

namespace tavrin {

class VsockConnections {
 public:
  using Log = std::function<void(const std::string&)>;
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  // Asks the owner to watch fd for these epoll events; 0 means not at all.
  using Watch = std::function<void(int fd, uint32_t events)>;

  // The receive buffer each connection advertises to the guest.
  static constexpr uint32_t kBufAlloc = 256 * 1024;
  static constexpr size_t kMaxConnections = 1024;
  // Resets waiting for receive buffers beyond this mean the guest floods the device.
  static constexpr size_t kMaxPendingResets = 4096;
  // How long a connection shut down both ways may hold bytes the Unix side does not take.
  static constexpr std::chrono::seconds kClosingTimeout{2};

  // now: the owner's clock (its run loop's), which times the closing connections.
  VsockConnections(std::filesystem::path vsockDir, uint64_t guestCid, Log log, Watch watch, Now now);
  ~VsockConnections();
  VsockConnections(const VsockConnections&) = delete;
  VsockConnections& operator=(const VsockConnections&) = delete;

  // A host client accepted on vsock.sock; it owes its CONNECT line.
  void acceptClient(UniqueFd fd);
  // fd, watched as asked, is ready with these epoll events.
  void onReady(int fd, uint32_t events);
  // A packet from the guest, with the `len` bytes of payload it announced. Fails when the guest
  // floods the device.
  Status fromGuest(const vsock::Header& header, std::span<const uint8_t> payload);
  // Whether a packet for the guest may be ready (a receive buffer is worth taking).
  bool hasPacketForGuest() const { return !resets_.empty() || !work_.empty(); }
  // The next packet for the guest, header and payload, the payload at most `room` bytes: resets
  // first, then one packet from the connection at the head of the work queue, which goes to its
  // back if it has more. Absent when nothing was ready after all.
  std::optional<std::vector<uint8_t>> nextForGuest(size_t room);
  Clock::time_point now() const { return now_(); }
  // When expire() next has work; absent while no connection is closing.
  std::optional<Clock::time_point> nextDeadline();
  // Resets the connections that have been closing for kClosingTimeout, freeing what they hold.
  void expire();
  // Drops every connection and client (the guest or QEMU went away).
  void clear();
  size_t connectionCount() const { return conns_.size(); }
  // Connections waiting in the work queue for a receive buffer.
  size_t queuedCount() const { return work_.size(); }
  // Bytes from the guest held here because the Unix side has not taken them yet.
  size_t bytesBuffered() const { return buffered_; }

 private:
  // Where a connection is in its life. A direction closes when its sender says so: toward the
  // host by the guest's SHUTDOWN send, toward the guest by the Unix side's end of file or the
  // guest's SHUTDOWN receive.
  enum class State {
    requesting,       // a host client's request waits to reach the guest
    requested,        // the guest has the request; its answer is awaited
    open,             // both directions open
    towardHostShut,   // the guest sends no more
    towardGuestShut,  // the guest receives no more
    closing,          // both shut; reset once the host has taken the guest's last bytes
  };
  struct Conn {
    uint32_t hostPort = 0;
    uint32_t guestPort = 0;
    UniqueFd fd;
    State state = State::requesting;
    Clock::time_point closingSince;
    // guest to Unix
    std::string toUnix;
    uint32_t rxCnt = 0;  // bytes the guest sent
    uint32_t fwdCnt = 0;
    uint32_t advertisedFwdCnt = 0;
    bool creditUpdateQueued = false;
    bool responseOwed = false;  // the guest's request was accepted; the answer has not gone yet
    // Unix to guest
    uint32_t peerBufAlloc = 0;
    uint32_t peerFwdCnt = 0;
    uint32_t txCnt = 0;
    bool readable = false;  // epoll said so and no read has met EAGAIN since
    bool creditRequested = false;
    uint32_t watched = 0;
    bool queued = false;
    std::list<Conn*>::iterator inWork;

    bool connected() const { return state != State::requesting && state != State::requested; }
    bool sendsToHost() const { return state == State::open || state == State::towardGuestShut; }
    bool receivesFromHost() const { return state == State::open || state == State::towardHostShut; }
  };
  struct Client {
    UniqueFd fd;
    std::string line;
  };
  static uint64_t keyOf(uint32_t hostPort, uint32_t guestPort) {
    return (uint64_t{hostPort} << 32) | guestPort;
  }

  void readClientLine(int fd);
  void shut(Conn& conn, bool towardHost, bool towardGuest);
  void guestConnects(const vsock::Header& header);
  // A packet of the guest's on one of its connections, by its operation.
  void onConnection(Conn& conn, vsock::Op op, const vsock::Header& header, std::span<const uint8_t> payload);
  void guestWrites(Conn& conn, std::span<const uint8_t> payload);
  void offer(Conn& conn);
  void offer(uint64_t key);
  bool hasWork(const Conn& conn) const;
  std::optional<std::vector<uint8_t>> serve(Conn& conn, size_t room, bool& noRoom);
  void resetAndDrop(Conn& conn);
  void drop(Conn& conn);
  void flush(Conn& conn);
  bool finishIfDone(Conn& conn);
  void updateWatch(Conn& conn);
  bool sendable(const Conn& conn) const;
  static uint32_t credit(const Conn& conn);
  std::vector<uint8_t> packet(uint64_t key, vsock::Op op, uint32_t flags, std::span<const uint8_t> payload);
  uint32_t allocateHostPort(uint32_t guestPort);

  std::filesystem::path dir_;
  uint64_t guestCid_;
  Log log_;
  Watch watch_;
  Now now_;
  std::map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::unordered_map<int, uint64_t> byFd_;
  std::unordered_map<int, Client> clients_;
  // Resets owed to the guest, mostly for connections already gone.
  std::deque<uint64_t> resets_;
  // Connections with something for the guest, each at most once, served in turn.
  std::list<Conn*> work_;
  size_t buffered_ = 0;
  std::vector<uint8_t> readBuffer_;
  // Connections as they started closing, oldest first; entries of connections gone are skipped.
  std::deque<std::pair<Clock::time_point, uint64_t>> closing_;
  uint32_t nextHostPort_ = 49152;
};

}  // namespace tavrin
