/*
 * Serves a vsock device to a QEMU guest over vhost-user. One thread runs an epoll loop: QEMU's
 * messages set up memory and rings, host clients arrive on a Unix socket, and after each wake
 * packets move between the guest's rings and the connection table. While that thread runs, it
 * alone touches the rings and connections; other threads use only the stop eventfd and two atomic
 * counters. A ring carries traffic once its memory, size, addresses and kick descriptor are in
 * place. A guest that breaks the ring or packet rules is cut off until a reset or a new kick
 * descriptor.
 */
#include "platform/qemu/VhostUserVsock.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/HostError.h"
#include "platform/UniqueFd.h"
#include "platform/qemu/GuestMemory.h"
#include "platform/qemu/LittleEndian.h"
#include "platform/qemu/SplitVirtqueue.h"
#include "platform/qemu/VhostUserMessages.h"
#include "platform/qemu/VsockConnections.h"
#include "platform/qemu/VsockPackets.h"
#include "protocol/HybridVsock.h"

namespace tavrin {

namespace {

// Both the answer to getFeatures and the mask for setFeatures, so a bit that was not offered is
// dropped even if QEMU sets it.
constexpr uint64_t kOfferedFeatures = vhost::kFeatureVersion1 | vhost::kFeatureProtocolFeatures |
                                      vhost::kFeatureEventIdx | vhost::kFeatureIndirectDesc;
constexpr uint64_t kOfferedProtocol = vhost::kProtocolMq | vhost::kProtocolReplyAck | vhost::kProtocolConfig;
// rx, tx and event.
constexpr uint32_t kQueues = 3;
constexpr uint32_t kRx = 0;
constexpr uint32_t kTx = 1;
constexpr uint32_t kEvent = 2;
// The one event the device sends: the guest drops every connection it has.
constexpr uint32_t kEventTransportReset = 0;

// Says what an epoll event belongs to. kKick must stay last, because the ring index is added to
// it: the kicks of rx, tx and event are 6, 7 and 8.
enum Tag : uint32_t { kStop = 1, kVhostListen, kVhostConn, kVsockListen, kConnection, kKick };

// Only these name a ring; other requests' payloads are feature bits or sizes.
bool carriesRingIndex(vhost::Request request) {
  switch (request) {
    case vhost::Request::setVringNum:
    case vhost::Request::setVringBase:
    case vhost::Request::getVringBase:
    case vhost::Request::setVringKick:
    case vhost::Request::setVringCall:
    case vhost::Request::setVringErr:
    case vhost::Request::setVringEnable:
      return true;
    default:
      return false;
  }
}

// The tag goes in the upper 32 bits and the descriptor in the lower: tag 5 with descriptor 12
// gives 0x50000000C. The cast to uint32_t keeps a sign from spreading into the tag.
uint64_t epollData(uint32_t tag, int fd) {
  return (uint64_t{tag} << 32) | static_cast<uint32_t>(fd);
}

}  // namespace

struct VhostUserVsock::Device {
  struct Vring {
    uint32_t num = 0;
    std::optional<vhost::VringAddr> addr;
    // Where the next queue starts in the available ring, as a 16-bit count that wraps: after 70000
    // buffers from 0 it is 4464. It is saved whenever a queue is dropped, so a rebuilt one neither
    // repeats nor skips buffers.
    uint16_t base = 0;
    UniqueFd kick;
    UniqueFd call;
    bool enabled = false;
    std::optional<SplitVirtqueue> queue;
  };

  Device(std::filesystem::path socketPath, std::filesystem::path vsockDir, uint64_t guestCid,
         std::function<void(const std::string&)> log)
      : socketPath_(std::move(socketPath)),
        vsockDir_(std::move(vsockDir)),
        guestCid_(guestCid),
        log_(std::move(log)),
        conns_(vsockDir_, guestCid, log_, [this](int fd, uint32_t events) { watch(fd, events); }) {}

  // Also runs when open() throws halfway, so a socket file may not exist; the error code overload
  // of remove keeps that from throwing.
  ~Device() {
    conns_.clear();
    std::error_code ec;
    std::filesystem::remove(socketPath_, ec);
    std::filesystem::remove(HybridVsock::guestSocket(vsockDir_), ec);
  }

  // Must finish before the thread starts. It throws on failure, which run() has no caller to
  // catch.
  void open() {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll_ || !stop_) throw TavrinError(std::string("vsock device: ") + std::strerror(errno));
    vhostListen_.reset(HybridVsock::listenUnix(socketPath_, 1));
    if (!vhostListen_)
      throw TavrinError("cannot listen at " + socketPath_.string() + ": " + std::strerror(errno));
    vsockListen_.reset(HybridVsock::listenUnix(HybridVsock::guestSocket(vsockDir_)));
    if (!vsockListen_)
      throw TavrinError("cannot listen at " + HybridVsock::guestSocket(vsockDir_).string() + ": " +
                        std::strerror(errno));
    // Accepting drains each listener until it would block.
    ::fcntl(vhostListen_.get(), F_SETFL, ::fcntl(vhostListen_.get(), F_GETFL) | O_NONBLOCK);
    ::fcntl(vsockListen_.get(), F_SETFL, ::fcntl(vsockListen_.get(), F_GETFL) | O_NONBLOCK);
    add(stop_.get(), kStop, EPOLLIN);
    add(vhostListen_.get(), kVhostListen, EPOLLIN);
    add(vsockListen_.get(), kVsockListen, EPOLLIN);
  }

  void add(int fd, uint32_t tag, uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = epollData(tag, fd);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &e);
  }

  void remove(int fd) { ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

  // The connection table calls this to choose the events it wants; 0 ends the watch. It has to do
  // so before closing a descriptor: epoll forgets a closed one by itself, and if its number came
  // back while still in watched_, the change would be a MOD that fails.
  void watch(int fd, uint32_t events) {
    auto it = watched_.find(fd);
    if (events == 0) {
      if (it != watched_.end()) {
        remove(fd);
        watched_.erase(it);
      }
      return;
    }
    epoll_event e{};
    e.events = events;
    e.data.u64 = epollData(kConnection, fd);
    ::epoll_ctl(epoll_.get(), it == watched_.end() ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &e);
    watched_[fd] = events;
  }

  void run() {
    std::array<epoll_event, 64> events;
    for (;;) {
      int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), waitMilliseconds());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        log_(std::string("vsock: the device loop failed: ") + std::strerror(errno));
        return;
      }
      for (int i = 0; i < n; ++i) {
        const uint32_t tag = static_cast<uint32_t>(events[i].data.u64 >> 32);
        const int fd = static_cast<int>(static_cast<uint32_t>(events[i].data.u64));
        switch (tag) {
          case kStop:
            // Leaves at once; the other events of the batch are dropped, since the device is about
            // to be destroyed.
            return;
          case kVhostListen:
            acceptQemu();
            break;
          case kVhostConn:
            // Skips an event for a connection that is no longer the current one.
            if (vhostConn_.get() == fd) serveQemu();
            break;
          case kVsockListen:
            acceptClients();
            break;
          case kConnection:
            // An earlier event of the same batch can end this watch, for instance when QEMU
            // disconnects and all connections are cleared.
            if (watched_.count(fd)) conns_.onReady(fd, events[i].events);
            break;
          default:
            // A kick only wakes the loop. Its count is not needed, because the calls below look at
            // all the rings after every wake.
            if (tag >= kKick && tag < kKick + kQueues) {
              // One read takes the whole count; a second would block on QEMU's descriptor.
              uint64_t count;
              [[maybe_unused]] ssize_t got = ::read(fd, &count, sizeof count);
            }
            break;
        }
      }
      // Runs on each turn, whatever woke it. Sent packets are taken before receive buffers are
      // filled, so what they cause to be queued for the guest can leave in the same turn.
      conns_.expire();
      processTx();
      pumpRx();
      postEvents();
      // Relaxed order is enough because each counter stands alone and guards no other data; a
      // reader may see the two from different turns.
      heldConnections_.store(conns_.connectionCount(), std::memory_order_relaxed);
      heldBytes_.store(conns_.bytesBuffered(), std::memory_order_relaxed);
    }
  }

  // Until the next closing connection is due; for ever when none is.
  int waitMilliseconds() {
    auto due = conns_.nextDeadline();
    if (!due) return -1;
    // Rounded up, as 0.4 ms cut to 0 would make the loop spin until the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - VsockConnections::Clock::now());
    // A deadline already past gives 0; a negative value would make epoll_wait wait for ever.
    return static_cast<int>(std::max<int64_t>(0, left.count()));
  }

  void acceptQemu() {
    for (;;) {
      // Only the listener is nonblocking. The accepted connection blocks, unlike those of
      // acceptClients.
      UniqueFd fd(::accept4(vhostListen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) return;
      if (vhostConn_) continue;  // one front end at a time; the newcomer is closed
      vhostConn_ = std::move(fd);
      add(vhostConn_.get(), kVhostConn, EPOLLIN);
    }
  }

  void acceptClients() {
    for (;;) {
      UniqueFd fd(::accept4(vsockListen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) return;
      conns_.acceptClient(std::move(fd));
    }
  }

  void serveQemu() {
    std::string error;
    // One message per wake is enough: epoll is level-triggered and reports the connection again
    // while more data waits. An empty error means QEMU closed it in the ordinary way.
    std::optional<vhost::Message> message = vhost::readMessage(vhostConn_.get(), error);
    if (!message) {
      qemuGone(error.empty() ? "QEMU disconnected" : "QEMU's vhost-user connection broke: " + error);
      return;
    }
    if (!handle(*message)) qemuGone("QEMU's vhost-user connection broke: no reply could be sent");
  }

  void qemuGone(const std::string& why) {
    log_("vsock: " + why + "; every vsock connection dropped");
    // Leaves epoll first, while the descriptor is still open and known.
    remove(vhostConn_.get());
    vhostConn_.reset();
    // Drops the queues before the memory they were built on is released below.
    resetDevice();
    memory_.reset();
    features_ = 0;
    protocolFeatures_ = 0;
    // A QEMU that connects again brings back a guest whose connections were dropped here.
    transportResetOwed_ = true;
  }

  // Returns the rings to their first state but keeps the memory and the negotiated features, which
  // qemuGone clears itself. Kick descriptors leave epoll before the assignment closes them.
  void resetDevice() {
    conns_.clear();
    for (Vring& r : vrings_) {
      if (r.kick) remove(r.kick.get());
      r = Vring{};
    }
    cutOff_ = false;
  }

  // Stops all rings, since ready() is false from here on, while the link to QEMU stays up. Only
  // the first reason is logged; resetDevice or a new kick descriptor lifts the state.
  void cutOff(const std::string& why) {
    if (cutOff_) return;
    cutOff_ = true;
    log_("vsock: the guest was cut off: " + why);
    conns_.clear();
  }

  // A ring waits for setVringEnable only when protocol features were negotiated; without them it
  // counts as enabled from the start, as vhost-user lays down.
  bool ready(const Vring& r) const {
    return !cutOff_ && memory_ && r.queue && r.kick &&
           (r.enabled || !(features_ & vhost::kFeatureProtocolFeatures));
  }

  // Makes the queue anew from the current memory, size, addresses and features. Each message that
  // changes one of these calls it, and while a part is missing the ring simply has no queue. If
  // all are there but do not fit together, the guest is cut off.
  void rebuild(Vring& r) {
    if (r.queue) r.base = r.queue->nextAvail();
    r.queue.reset();
    if (!memory_ || !r.addr || r.num == 0) return;
    std::string error;
    const SplitVirtqueue::Features features{(features_ & vhost::kFeatureEventIdx) != 0,
                                            (features_ & vhost::kFeatureIndirectDesc) != 0};
    r.queue = SplitVirtqueue::create(*memory_, r.num, r.addr->desc, r.addr->avail, r.addr->used, r.base,
                                     error, features);
    if (!r.queue) cutOff(error);
  }

  // Needs a ring with a queue, which its callers know from ready(). They call it once after a
  // batch, so one interrupt can cover many buffers.
  void notify(Vring& r) {
    if (r.call && r.queue->wantsInterrupt()) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(r.call.get(), &one, sizeof one);
    }
  }

  // Takes every packet the guest has sent, copies it out of guest memory, hands its buffer back
  // and passes it to the connection table. Any malformed packet cuts the guest off.
  void processTx() {
    Vring& r = vrings_[kTx];
    if (!ready(r)) return;
    bool used = false;
    std::string error;
    for (;;) {
      SplitVirtqueue::Chain chain;
      SplitVirtqueue::Pop popped = r.queue->pop(chain, error);
      if (popped == SplitVirtqueue::Pop::empty) break;
      if (popped == SplitVirtqueue::Pop::fault) return cutOff(error);
      std::optional<std::vector<uint8_t>> bytes =
          r.queue->readAll(chain, vsock::kHeaderSize + vsock::kMaxPayload);
      if (!bytes || bytes->size() < vsock::kHeaderSize)
        return cutOff("a sent packet is shorter than its header");
      // The size check above guarantees a full header, and it also keeps the subtraction below
      // from wrapping.
      const vsock::Header header = *vsock::parseHeader(*bytes);
      if (header.len > bytes->size() - vsock::kHeaderSize)
        return cutOff("a sent packet claims " + std::to_string(header.len) + " bytes, more than its buffer");
      // The used length counts bytes the device wrote, which is none for a sent packet. The buffer
      // can go back now because bytes holds a copy.
      r.queue->pushUsed(chain.head, 0);
      used = true;
      std::span<const uint8_t> payload(bytes->data() + vsock::kHeaderSize, header.len);
      if (!conns_.fromGuest(header, payload, error)) return cutOff(error);
    }
    if (used) notify(r);
  }

  // Fills the guest's receive buffers, one packet each, until packets or buffers run out. With no
  // buffer left, packets wait in the connection table for a later turn.
  void pumpRx() {
    Vring& r = vrings_[kRx];
    if (!ready(r)) return;
    bool used = false;
    std::string error;
    while (conns_.hasPacketForGuest()) {
      SplitVirtqueue::Chain chain;
      SplitVirtqueue::Pop popped = r.queue->pop(chain, error);
      if (popped == SplitVirtqueue::Pop::empty) break;
      if (popped == SplitVirtqueue::Pop::fault) return cutOff(error);
      if (!chain.readable.empty() || chain.writableBytes < vsock::kHeaderSize)
        return cutOff("a receive buffer is not writable or smaller than a header");
      // What is left for payload after the header: a buffer 100 bytes longer than the header has
      // room for 100, or for kMaxPayload if that is less.
      const size_t room = static_cast<size_t>(
          std::min<uint64_t>(chain.writableBytes - vsock::kHeaderSize, vsock::kMaxPayload));
      std::optional<std::vector<uint8_t>> packet = conns_.nextForGuest(room);
      if (!packet) {
        // The buffer was popped before it was known that no packet would come, so it goes back to
        // be used next time.
        r.queue->unpop();
        break;
      }
      if (!r.queue->writeAll(chain, *packet)) return cutOff("a receive buffer left guest memory");
      // Here the used length is the whole packet as written, so the guest knows how much of its
      // buffer is filled.
      r.queue->pushUsed(chain.head, static_cast<uint32_t>(packet->size()));
      used = true;
    }
    if (used) notify(r);
  }

  // Tells a guest that came back with a new QEMU connection that its old connections are gone. The
  // debt stays until an event buffer has been filled, so it survives turns in which the ring is
  // not ready or is empty.
  void postEvents() {
    Vring& r = vrings_[kEvent];
    if (!transportResetOwed_ || !ready(r)) return;
    SplitVirtqueue::Chain chain;
    std::string error;
    SplitVirtqueue::Pop popped = r.queue->pop(chain, error);
    if (popped == SplitVirtqueue::Pop::empty) return;  // the guest's next buffer kicks
    if (popped == SplitVirtqueue::Pop::fault) return cutOff(error);
    uint8_t event[4];
    storeLittle<uint32_t>(event, kEventTransportReset);
    if (!chain.readable.empty() || !r.queue->writeAll(chain, event))
      return cutOff("an event buffer is not writable or smaller than an event");
    r.queue->pushUsed(chain.head, sizeof event);
    transportResetOwed_ = false;
    notify(r);
  }

  // The config space starts with the CID in eight little-endian bytes and is zero after that: for
  // CID 3, offset 0 and size 8 give 3 followed by seven zeros. Offset plus size must stay within
  // kMaxConfigSize.
  std::vector<uint8_t> configBytes(const vhost::ConfigAccess& access) const {
    std::vector<uint8_t> space(vhost::kMaxConfigSize, 0);
    for (int i = 0; i < 8; ++i) space[i] = static_cast<uint8_t>(guestCid_ >> (8 * i));
    return {space.begin() + access.offset, space.begin() + access.offset + access.size};
  }

  // Handles one message; false when its reply could not be sent.
  bool handle(vhost::Message& m) {
    // A body that does not decode leaves ok false: no case below runs, but QEMU still gets its
    // failure answer if it asked for one.
    const uint32_t request = m.header.request;
    std::optional<vhost::Body> body = vhost::decodeBody(request, m.payload);
    std::optional<std::vector<uint8_t>> reply;
    bool ok = body.has_value();
    if (!body) log_("vsock: refused vhost-user request " + std::to_string(request));
    // Null when the body is of another type. The cases below use them unchecked, relying on
    // decodeBody to give each request its own type.
    const auto* u64 = body ? std::get_if<uint64_t>(&*body) : nullptr;
    const auto* state = body ? std::get_if<vhost::VringState>(&*body) : nullptr;
    uint32_t ringIndex = 0;
    if (carriesRingIndex(static_cast<vhost::Request>(request))) {
      // Descriptor requests carry the index in the low bits of a number, beside the no-descriptor
      // flag; the others carry it in a VringState. An index of 3 or more is refused.
      ringIndex = u64 ? static_cast<uint32_t>(*u64 & vhost::kVringIndexMask) : state ? state->index : 0;
      if (ringIndex >= kQueues) ok = false;
    }
    if (ok) {
      // For requests that name no ring this is ring 0 and must not be used; setVringAddr has its
      // index in its own body.
      Vring& ring = vrings_[ringIndex];
      switch (static_cast<vhost::Request>(request)) {
        case vhost::Request::getFeatures:
          reply = vhost::encodeU64(kOfferedFeatures);
          break;
        case vhost::Request::setFeatures:
          features_ = *u64 & kOfferedFeatures;
          // A queue takes its features when it is created, so queues made earlier have to be built
          // again.
          for (Vring& r : vrings_) rebuild(r);
          break;
        case vhost::Request::getProtocolFeatures:
          reply = vhost::encodeU64(kOfferedProtocol);
          break;
        case vhost::Request::setProtocolFeatures:
          protocolFeatures_ = *u64 & kOfferedProtocol;
          break;
        case vhost::Request::getQueueNum:
          reply = vhost::encodeU64(kQueues);
          break;
        case vhost::Request::setOwner:
          break;
        case vhost::Request::resetOwner:
        case vhost::Request::resetDevice:
          resetDevice();
          break;
        case vhost::Request::setMemTable: {
          std::string error;
          // If the new table cannot be mapped, the old memory and the queues on it stay in use.
          auto memory = GuestMemory::map(std::get<vhost::MemoryTable>(*body), m.fds, error);
          if (!memory) {
            log_("vsock: refused QEMU's memory table: " + error);
            ok = false;
            break;
          }
          // The queues must let go of the old memory before the assignment below releases it;
          // their positions are kept for the rebuild.
          for (Vring& r : vrings_) {
            if (r.queue) r.base = r.queue->nextAvail();
            r.queue.reset();
          }
          memory_ = std::move(memory);
          for (Vring& r : vrings_) rebuild(r);
          break;
        }
        case vhost::Request::setVringNum:
          ring.num = state->num;
          rebuild(ring);
          // A size sent before the addresses is in order; once they are known, the queue has to
          // come into being.
          ok = ring.queue.has_value() || !ring.addr;
          break;
        case vhost::Request::setVringAddr: {
          const auto& addr = std::get<vhost::VringAddr>(*body);
          if (addr.index >= kQueues) {
            ok = false;
            break;
          }
          vrings_[addr.index].addr = addr;
          rebuild(vrings_[addr.index]);
          // Succeeds only with a working queue, so the memory table and the ring size must come
          // before the addresses.
          ok = vrings_[addr.index].queue.has_value();
          break;
        }
        case vhost::Request::setVringBase:
          ring.base = static_cast<uint16_t>(state->num);
          if (ring.queue) {
            // Dropped first because rebuild would otherwise overwrite the base just set with the
            // old queue's position.
            ring.queue.reset();
            rebuild(ring);
          }
          break;
        case vhost::Request::getVringBase: {
          // The ring stops: the guest's driver is going away or being reset.
          if (ring.queue) ring.base = ring.queue->nextAvail();
          // Without a kick descriptor ready() is false, so the ring rests until setVringKick
          // brings a new one.
          if (ring.kick) remove(ring.kick.get());
          ring.kick.reset();
          conns_.clear();
          // QEMU gets the position to hand back through setVringBase when the ring starts again.
          reply = vhost::encodeVringState({ringIndex, ring.base});
          break;
        }
        case vhost::Request::setVringKick:
        case vhost::Request::setVringCall:
        case vhost::Request::setVringErr: {
          UniqueFd fd;
          // With the flag set, fd stays empty and clears the one held before; without it a
          // descriptor must have come along.
          if (!(*u64 & vhost::kVringNoFd)) {
            if (m.fds.empty()) {
              ok = false;
              break;
            }
            fd = std::move(m.fds.front());
          }
          // The descriptor of setVringErr is stored nowhere and closes at the end of this block.
          if (static_cast<vhost::Request>(request) == vhost::Request::setVringCall) {
            ring.call = std::move(fd);
          } else if (static_cast<vhost::Request>(request) == vhost::Request::setVringKick) {
            if (ring.kick) remove(ring.kick.get());
            ring.kick = std::move(fd);
            if (ring.kick) {
              add(ring.kick.get(), kKick + ringIndex, EPOLLIN);
              cutOff_ = false;  // a restarted device gets a fresh start
            }
          }
          break;
        }
        case vhost::Request::setVringEnable:
          ring.enabled = state->num != 0;
          break;
        case vhost::Request::getConfig: {
          const auto& access = std::get<vhost::ConfigAccess>(*body);
          reply = vhost::encodeConfig({access.offset, access.size, access.flags, configBytes(access)});
          break;
        }
        case vhost::Request::setConfig:
          break;  // the guest's CID is not the guest's to change
        default:
          ok = false;
          break;
      }
    }
    // A request with an answer of its own sends just that. The others are acknowledged only if
    // QEMU asked, with 0 for done and 1 for refused; a refusal does not end the connection.
    if (reply) return vhost::sendReply(vhostConn_.get(), request, *reply);
    if (m.header.flags & vhost::kFlagNeedReply)
      return vhost::sendReply(vhostConn_.get(), request, vhost::encodeU64(ok ? 0 : 1));
    return true;
  }

  std::filesystem::path socketPath_;
  std::filesystem::path vsockDir_;
  uint64_t guestCid_;
  std::function<void(const std::string&)> log_;
  UniqueFd epoll_;
  UniqueFd stop_;
  UniqueFd vhostListen_;
  UniqueFd vsockListen_;
  UniqueFd vhostConn_;
  // The connection descriptors now in epoll, with the events last asked for. watch() picks ADD or
  // MOD by it.
  std::unordered_map<int, uint32_t> watched_;
  uint64_t features_ = 0;
  uint64_t protocolFeatures_ = 0;
  std::unique_ptr<GuestMemory> memory_;
  std::array<Vring, kQueues> vrings_;
  bool cutOff_ = false;
  bool transportResetOwed_ = false;
  // Declared after the paths, the log, epoll_ and watched_: its constructor is given some of these
  // and its callback uses the others, so they must be built before it and destroyed after it.
  VsockConnections conns_;
  std::atomic<size_t> heldConnections_{0};
  std::atomic<size_t> heldBytes_{0};
  // Must be joined before the Device is destroyed, as destroying a joinable std::thread ends the
  // process.
  std::thread thread_;
};

VhostUserVsock::VhostUserVsock(std::unique_ptr<Device> device) : device_(std::move(device)) {}

std::unique_ptr<VhostUserVsock> VhostUserVsock::start(const std::filesystem::path& socketPath,
                                                      const std::filesystem::path& vsockDir,
                                                      uint64_t guestCid,
                                                      std::function<void(const std::string&)> log) {
  auto device = std::make_unique<Device>(socketPath, vsockDir, guestCid, std::move(log));
  device->open();
  // Moving the unique_ptr does not move the Device, so the thread's pointer stays good until the
  // destructor has joined it.
  Device* d = device.get();
  device->thread_ = std::thread([d] { d->run(); });
  return std::unique_ptr<VhostUserVsock>(new VhostUserVsock(std::move(device)));
}

VhostUserVsock::Holdings VhostUserVsock::holdings() const {
  return {device_->heldConnections_.load(std::memory_order_relaxed),
          device_->heldBytes_.load(std::memory_order_relaxed)};
}

// The write wakes epoll_wait even when no deadline is set. device_ is destroyed only after the
// join, when the loop no longer uses it.
VhostUserVsock::~VhostUserVsock() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(device_->stop_.get(), &one, sizeof one);
  device_->thread_.join();
}

}  // namespace tavrin
