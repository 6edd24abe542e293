/*
 * Serves a guest's vsock device from outside QEMU, moving packets between rings in guest memory
 * and the local connections kept in VsockConnections. QEMU sets the device up over a Unix socket:
 * each request goes through handle(), carryOut() and dispatch(), and rebuild() makes a ring's
 * queue once memory, size and addresses are known. All of this runs on the loop, where a readable
 * descriptor calls its handler and then turn(), which moves the rings, publishes the counters and
 * sets the next timer. A malformed ring or packet leads to cutOff(), which halts every ring until
 * a new kick descriptor arrives or the rings are forgotten. VhostUserVsock is only the owner's
 * handle on the shared Device.
 */
#include "platform/virtualization/vhostvsock/VhostUserVsock.h"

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
#include <unordered_map>
#include <utility>

#include "base/UniqueFd.h"
#include "platform/virtualization/vhostvsock/GuestMemory.h"
#include "platform/virtualization/vhostvsock/LittleEndian.h"
#include "platform/virtualization/vhostvsock/SplitVirtqueue.h"
#include "platform/virtualization/vhostvsock/VhostUserMessages.h"
#include "platform/virtualization/vhostvsock/VsockConnections.h"
#include "platform/virtualization/vhostvsock/VsockPackets.h"
#include "protocol/HybridVsock.h"

namespace tavrin {

namespace {

// setFeatures() masks QEMU's choice with this set, so a bit has to be listed here before rebuild()
// or ready() can see it.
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

// Only these name a ring; other requests' payloads are feature bits or sizes.
bool carriesRingIndex(vhost::Request request) {
  // setVringAddr is left out although it names a ring: its index sits in the VringAddr body, and
  // its handler checks the range itself.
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

}  // namespace

// Held by shared_ptr because loop callbacks keep weak references and lock them for the length of a
// call. weak_from_this() gives nothing inside the constructor, so watches are made in open(), once
// an owner exists.
struct VhostUserVsock::Device : std::enable_shared_from_this<VhostUserVsock::Device> {
  // What QEMU has said about one ring, and the queue built from it. While a queue exists, its
  // nextAvail() is the true position and base may be stale, so the position is copied to base
  // before a queue is dropped, unless QEMU sets a new one.
  struct Vring {
    uint32_t num = 0;
    std::optional<vhost::VringAddr> addr;
    uint16_t base = 0;
    UniqueFd kick;
    std::shared_ptr<Watch> kicked;
    UniqueFd call;
    bool enabled = false;
    std::optional<SplitVirtqueue> queue;
  };

  Device(std::shared_ptr<RunLoop> loop, std::filesystem::path socketPath, std::filesystem::path vsockDir,
         uint64_t guestCid, std::function<void(const std::string&)> log)
      : loop_(std::move(loop)),
        socketPath_(std::move(socketPath)),
        vsockDir_(std::move(vsockDir)),
        guestCid_(guestCid),
        log_(std::move(log)),
        conns_(
            vsockDir_, guestCid, log_, [this](int fd, uint32_t events) { watch(fd, events); },
            [loop = loop_] {
              // Connection deadlines are counted in the loop's uptime, the clock turn() uses to
              // work out its timer delay.
              return VsockConnections::Clock::time_point(
                  std::chrono::duration_cast<VsockConnections::Clock::duration>(
                      std::chrono::duration<double>(loop->uptime())));
            }) {}

  ~Device() {
    leave();
    conns_.clear();
    // The error_code overloads keep a missing file or a failed removal from throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove(socketPath_, ec);
    std::filesystem::remove(HybridVsock::guestSocket(vsockDir_), ec);
  }

  // Both sockets listen before any watch is made, so a failed listen returns with nothing
  // registered on the loop.
  Status open() {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) return Status::error(std::string("vsock device: ") + std::strerror(errno));
    auto vhost = HybridVsock::listenUnix(socketPath_, 1);
    if (!vhost) return Status::error("cannot listen at " + socketPath_.string() + ": " + vhost.message());
    vhostListen_ = std::move(*vhost);
    auto vsock = HybridVsock::listenUnix(HybridVsock::guestSocket(vsockDir_));
    if (!vsock)
      return Status::error("cannot listen at " + HybridVsock::guestSocket(vsockDir_).string() + ": " +
                           vsock.message());
    vsockListen_ = std::move(*vsock);
    // Accepting drains each listener until it would block.
    ::fcntl(vhostListen_.get(), F_SETFL, ::fcntl(vhostListen_.get(), F_GETFL) | O_NONBLOCK);
    ::fcntl(vsockListen_.get(), F_SETFL, ::fcntl(vsockListen_.get(), F_GETFL) | O_NONBLOCK);
    watches_.push_back(onLoop(vhostListen_.get(), [](Device& d) { d.acceptQemu(); }));
    watches_.push_back(onLoop(vsockListen_.get(), [](Device& d) { d.acceptClients(); }));
    // The connections want reading and writing by turns: their own epoll set, which the loop watches.
    watches_.push_back(onLoop(epoll_.get(), [](Device& d) { d.connectionsReady(); }));
    return Status::OK();
  }

  // Each time fd can be read, `then` and a turn of the rings, while this device lasts.
  std::shared_ptr<Watch> onLoop(int fd, void (*then)(Device&)) {
    // The device holds the watch and the watch holds this callback, so a strong reference would be
    // a cycle that keeps the device alive. As `then` is a plain function pointer, a handler cannot
    // capture a raw pointer either.
    std::weak_ptr<Device> weak = weak_from_this();
    return loop_->watch(fd, WatchMode::repeating, [weak, then] {
      if (auto self = weak.lock()) {
        then(*self);
        self->turn();
      }
    });
  }

  // Nothing of the device runs on the loop any more.
  void leave() {
    // Runs from the owner's destructor and again from ~Device. The first call matters when a
    // callback still holds the device at that moment: further callbacks are stopped without
    // waiting for the last reference to go.
    for (auto& w : watches_) w->cancel();
    watches_.clear();
    if (vhostWatch_) vhostWatch_->cancel();
    for (Vring& r : vrings_)
      if (r.kicked) r.kicked->cancel();
    if (closing_) closing_->invalidate();
  }

  // Sets which events a connection's descriptor waits for; 0 ends the watch. Presence in watched_
  // decides between ADD and MOD, so 0 has to be passed before the descriptor is closed: a reused
  // number would otherwise find the old entry and choose MOD, which fails for a descriptor the
  // epoll set does not hold.
  void watch(int fd, uint32_t events) {
    auto it = watched_.find(fd);
    if (events == 0) {
      if (it != watched_.end()) {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
        watched_.erase(it);
      }
      return;
    }
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    ::epoll_ctl(epoll_.get(), it == watched_.end() ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &e);
    watched_[fd] = events;
  }

  void connectionsReady() {
    std::array<epoll_event, 64> events;
    // The zero timeout keeps the loop from blocking. At most 64 events are taken at once, and the
    // rest stay pending in the set; an error gives -1 and the loop below does nothing.
    int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), 0);
    // Handling one event may end another connection of the same batch. Its descriptor is then gone
    // from watched_, and its leftover event is skipped.
    for (int i = 0; i < n; ++i)
      if (watched_.count(events[i].data.fd)) conns_.onReady(events[i].data.fd, events[i].events);
  }

  void kicked(uint32_t index) {
    // One read takes the whole count; a second would block on QEMU's descriptor.
    uint64_t count;
    // The count itself is not needed, as turn() looks at the rings; reading resets it, so one kick
    // does not keep waking the loop.
    [[maybe_unused]] ssize_t got = ::read(vrings_[index].kick.get(), &count, sizeof count);
  }

  // After anything that woke the device: the rings move, and the next closing connection is timed.
  void turn() {
    // The order lets packets that expire() or processTx() leave for the guest go out through
    // pumpRx() in the same turn.
    conns_.expire();
    processTx();
    pumpRx();
    postEvents();
    heldConnections_.store(conns_.connectionCount(), std::memory_order_relaxed);
    heldBytes_.store(conns_.bytesBuffered(), std::memory_order_relaxed);
    // The timer is replaced on every turn, so at most one is pending and it follows the nearest
    // deadline as it stands now.
    if (closing_) closing_->invalidate();
    closing_.reset();
    if (auto due = conns_.nextDeadline()) {
      const double left = std::chrono::duration<double>(*due - conns_.now()).count();
      std::weak_ptr<Device> weak = weak_from_this();
      // A deadline already past gives a negative delay: 0.2 s late is -0.2, raised to 0.
      closing_ = loop_->after(std::max(0.0, left), [weak] {
        if (auto self = weak.lock()) self->turn();
      });
    }
  }

  void acceptQemu() {
    for (;;) {
      // The connection is left blocking, unlike a client's: readMessage() relies on recv waiting
      // for the rest of a message and would take EAGAIN as a failure.
      UniqueFd fd(::accept4(vhostListen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // Running out of waiting connections ends the loop through this failure, which is why open()
      // makes the listener non-blocking.
      if (!fd) return;
      if (vhostConn_) continue;  // one front end at a time; the newcomer is closed
      vhostConn_ = std::move(fd);
      vhostWatch_ = onLoop(vhostConn_.get(), [](Device& d) {
        // The test covers a call that comes after qemuGone() has closed the connection.
        if (d.vhostConn_) d.serveQemu();
      });
    }
  }

  void acceptClients() {
    for (;;) {
      // Clients are non-blocking so that a slow one cannot stall the loop that also serves the
      // rings.
      UniqueFd fd(::accept4(vsockListen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) return;
      conns_.acceptClient(std::move(fd));
    }
  }

  // Handles one message per wake-up. Readiness is checked after it because messages are what
  // complete a ring, and the started callback is taken out of its member before it runs, so each
  // one set fires once.
  void serveQemu() {
    Result<std::optional<vhost::Message>> message = vhost::readMessage(vhostConn_.get());
    if (!message) return qemuGone("QEMU's vhost-user connection broke: " + message.message());
    if (!*message) return qemuGone("QEMU disconnected");
    if (!handle(**message)) return qemuGone("QEMU's vhost-user connection broke: no reply could be sent");
    // QEMU hands the device the receive and send rings; the event ring it keeps to itself.
    if (driverStarted_ && ready(vrings_[kRx]) && ready(vrings_[kTx]))
      std::exchange(driverStarted_, nullptr)();
  }

  void qemuGone(const std::string& why) {
    log_("vsock: " + why + "; every vsock connection dropped");
    // The watch ends before its descriptor is closed, or it could stand on a number that is soon
    // reused.
    vhostWatch_->cancel();
    vhostConn_.reset();
    // The rings go before the memory: each queue holds raw pointers into the mapping.
    forgetRings();
    memory_.reset();
    // The next front end negotiates from nothing, so bits agreed with the last one must not
    // linger.
    features_ = 0;
    protocolFeatures_ = 0;
    // A QEMU that connects again brings back a guest whose connections were dropped here.
    transportResetOwed_ = true;
  }

  // The rings and the guest's connections go; the memory and the features stay.
  void forgetRings() {
    conns_.clear();
    for (Vring& r : vrings_) {
      if (r.kicked) r.kicked->cancel();
      // Assigning an empty ring closes its kick and call descriptors and drops its queue, so the
      // kick watch has to be cancelled first.
      r = Vring{};
    }
    cutOff_ = false;
  }

  void cutOff(const std::string& why) {
    // Only the first reason is logged. The queues stay in place, but ready() is false for every
    // ring while the flag is set, and callers return at once after a cut-off.
    if (cutOff_) return;
    cutOff_ = true;
    log_("vsock: the guest was cut off: " + why);
    conns_.clear();
  }

  bool ready(const Vring& r) const {
    // A ring without a call descriptor is still ready; notify() then sends nothing. The enabled
    // flag counts only once protocol features were agreed; without them a queue and a kick
    // descriptor are enough.
    return !cutOff_ && memory_ && r.queue && r.kick &&
           (r.enabled || !(features_ & vhost::kFeatureProtocolFeatures));
  }

  void rebuild(Vring& r) {
    // The position survives the rebuild: a queue that had reached 57 is made again starting at 57,
    // not at the older base, which would serve the same buffers twice.
    if (r.queue) r.base = r.queue->nextAvail();
    r.queue.reset();
    // A missing part is no error here. QEMU sends the parts in separate requests, and the one that
    // brings the last of them gets the queue built.
    if (!memory_ || !r.addr || r.num == 0) return;
    const SplitVirtqueue::Features features{(features_ & vhost::kFeatureEventIdx) != 0,
                                            (features_ & vhost::kFeatureIndirectDesc) != 0};
    auto queue =
        SplitVirtqueue::create(*memory_, r.num, r.addr->desc, r.addr->avail, r.addr->used, r.base, features);
    if (!queue) return cutOff(queue.message());
    r.queue = std::move(*queue);
  }

  void notify(Vring& r) {
    // The descriptor is tested first, since wantsInterrupt() moves its mark each time it is asked.
    // Callers ask once per batch, after the last pushUsed(), so many buffers can share one
    // interrupt.
    if (r.call && r.queue->wantsInterrupt()) {
      // An eventfd takes writes of exactly eight bytes and adds the value to its counter.
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(r.call.get(), &one, sizeof one);
    }
  }

  void processTx() {
    Vring& r = vrings_[kTx];
    if (!ready(r)) return;
    bool used = false;
    for (;;) {
      SplitVirtqueue::Chain chain;
      Result<SplitVirtqueue::Pop> popped = r.queue->pop(chain);
      if (!popped) return cutOff(popped.message());
      if (*popped == SplitVirtqueue::Pop::empty) break;
      // The bytes are copied out of guest memory, so the header checked below is the one acted on
      // even if the guest rewrites its buffer meanwhile.
      std::optional<std::vector<uint8_t>> bytes =
          r.queue->readAll(chain, vsock::kHeaderSize + vsock::kMaxPayload);
      if (!bytes || bytes->size() < vsock::kHeaderSize)
        return cutOff("a sent packet is shorter than its header");
      // The length check above makes this dereference valid: parseHeader() gets at least a whole
      // header.
      const vsock::Header header = *vsock::parseHeader(*bytes);
      // With 100 bytes behind the header, a len of 101 cuts the guest off. The subtraction cannot
      // wrap after the size check above.
      if (header.len > bytes->size() - vsock::kHeaderSize)
        return cutOff("a sent packet claims " + std::to_string(header.len) + " bytes, more than its buffer");
      // The buffer can go back before the packet is handled because the payload is a copy; 0 is
      // reported since the device writes nothing into it.
      r.queue->pushUsed(chain.head, 0);
      used = true;
      std::span<const uint8_t> payload(bytes->data() + vsock::kHeaderSize, header.len);
      if (Status taken = conns_.fromGuest(header, payload); !taken) return cutOff(taken.message());
    }
    if (used) notify(r);
  }

  // A buffer is popped before the packet is made, because its size limits the payload. When the
  // guest has no buffers left, packets wait in conns_ for a later turn.
  void pumpRx() {
    Vring& r = vrings_[kRx];
    if (!ready(r)) return;
    bool used = false;
    while (conns_.hasPacketForGuest()) {
      SplitVirtqueue::Chain chain;
      Result<SplitVirtqueue::Pop> popped = r.queue->pop(chain);
      if (!popped) return cutOff(popped.message());
      if (*popped == SplitVirtqueue::Pop::empty) break;
      if (!chain.readable.empty() || chain.writableBytes < vsock::kHeaderSize)
        return cutOff("a receive buffer is not writable or smaller than a header");
      // A chain with room for a header and 100 bytes gives 100. The minimum is taken in 64 bits,
      // before the cast could cut a large total.
      const size_t room = static_cast<size_t>(
          std::min<uint64_t>(chain.writableBytes - vsock::kHeaderSize, vsock::kMaxPayload));
      std::optional<std::vector<uint8_t>> packet = conns_.nextForGuest(room);
      // A pending packet may still come to nothing at this point; the untouched buffer is given
      // back so that the next pop() finds it again.
      if (!packet) {
        r.queue->unpop();
        break;
      }
      if (!r.queue->writeAll(chain, *packet)) return cutOff("a receive buffer left guest memory");
      r.queue->pushUsed(chain.head, static_cast<uint32_t>(packet->size()));
      used = true;
    }
    if (used) notify(r);
  }

  void postEvents() {
    Vring& r = vrings_[kEvent];
    // The reset is owed only after a QEMU has gone, so a first guest gets none. The debt outlasts
    // forgetRings() and waits until the event ring is ready.
    if (!transportResetOwed_ || !ready(r)) return;
    SplitVirtqueue::Chain chain;
    Result<SplitVirtqueue::Pop> popped = r.queue->pop(chain);
    if (!popped) return cutOff(popped.message());
    if (*popped == SplitVirtqueue::Pop::empty) return;  // the guest's next buffer kicks
    uint8_t event[4];
    storeLittle<uint32_t>(event, kEventTransportReset);
    if (!chain.readable.empty() || !r.queue->writeAll(chain, event))
      return cutOff("an event buffer is not writable or smaller than an event");
    r.queue->pushUsed(chain.head, sizeof event);
    // Settled only once the event is in the used ring; an empty ring leaves the reset owed for the
    // next turn.
    transportResetOwed_ = false;
    notify(r);
  }

  // Builds the whole config space and cuts the asked part out. The CID fills the first eight
  // bytes, lowest first (0x1234 gives 34 12 and six zeros), and the rest is zero. decodeBody() has
  // already held offset plus size to 256, so the range stays inside the vector.
  std::vector<uint8_t> configBytes(const vhost::ConfigAccess& access) const {
    std::vector<uint8_t> space(vhost::kMaxConfigSize, 0);
    for (int i = 0; i < 8; ++i) space[i] = static_cast<uint8_t>(guestCid_ >> (8 * i));
    return {space.begin() + access.offset, space.begin() + access.offset + access.size};
  }

  // What a request comes to: whether it was carried out, and the payload of its reply for the
  // requests that have one (sent whatever the flags say; the others are acknowledged only when
  // QEMU asks).
  struct Outcome {
    bool ok = true;
    std::optional<std::vector<uint8_t>> reply;
  };
  static Outcome refused() { return {false, std::nullopt}; }
  static Outcome replying(std::vector<uint8_t> payload) { return {true, std::move(payload)}; }

  // Handles one message; false when its reply could not be sent.
  bool handle(vhost::Message& m) {
    const uint32_t request = m.header.request;
    const Outcome outcome = carryOut(request, m);
    // A request with a reply of its own gets no second acknowledgement, even if QEMU set the
    // need-reply flag.
    if (outcome.reply) return vhost::sendReply(vhostConn_.get(), request, *outcome.reply);
    // The acknowledgement is a u64 where 0 means done and 1 means refused.
    if (m.header.flags & vhost::kFlagNeedReply)
      return vhost::sendReply(vhostConn_.get(), request, vhost::encodeU64(outcome.ok ? 0 : 1));
    return true;
  }

  Outcome carryOut(uint32_t request, vhost::Message& m) {
    std::optional<vhost::Body> body = vhost::decodeBody(request, m.payload);
    if (!body) {
      log_("vsock: refused vhost-user request " + std::to_string(request));
      return refused();
    }
    const auto kind = static_cast<vhost::Request>(request);
    uint32_t ring = 0;
    if (carriesRingIndex(kind)) {
      // A KICK payload of 0x101 means ring 1 without a descriptor: the low byte is the index, bit
      // 8 the flag.
      if (const auto* u64 = std::get_if<uint64_t>(&*body))
        ring = static_cast<uint32_t>(*u64 & vhost::kVringIndexMask);
      else if (const auto* state = std::get_if<vhost::VringState>(&*body))
        ring = state->index;
      // The ring handlers index vrings_ without a check of their own and depend on this one.
      if (ring >= kQueues) return refused();
    }
    return dispatch(kind, *body, ring, m.fds);
  }

  // The body is the one decodeBody gives the request; `ring` is checked for the ring requests.
  Outcome dispatch(vhost::Request request, const vhost::Body& body, uint32_t ring,
                   std::vector<UniqueFd>& fds) {
    using R = vhost::Request;
    // std::get throws if the body holds another alternative, so a case here and its group in
    // decodeBody() must change together. Descriptors a handler does not take are closed with the
    // message.
    switch (request) {
      case R::getFeatures:
        return getFeatures();
      case R::setFeatures:
        return setFeatures(std::get<uint64_t>(body));
      case R::setOwner:
        return setOwner();
      case R::resetOwner:
        return resetOwner();
      case R::setMemTable:
        return setMemTable(std::get<vhost::MemoryTable>(body), fds);
      case R::setVringNum:
        return setVringNum(ring, std::get<vhost::VringState>(body).num);
      case R::setVringAddr:
        return setVringAddr(std::get<vhost::VringAddr>(body));
      case R::setVringBase:
        return setVringBase(ring, std::get<vhost::VringState>(body).num);
      case R::getVringBase:
        return getVringBase(ring);
      case R::setVringKick:
        return setVringKick(ring, std::get<uint64_t>(body), fds);
      case R::setVringCall:
        return setVringCall(ring, std::get<uint64_t>(body), fds);
      case R::setVringErr:
        return setVringErr(std::get<uint64_t>(body), fds);
      case R::getProtocolFeatures:
        return getProtocolFeatures();
      case R::setProtocolFeatures:
        return setProtocolFeatures(std::get<uint64_t>(body));
      case R::getQueueNum:
        return getQueueNum();
      case R::setVringEnable:
        return setVringEnable(ring, std::get<vhost::VringState>(body).num);
      case R::getConfig:
        return getConfig(std::get<vhost::ConfigAccess>(body));
      case R::setConfig:
        return setConfig();
      case R::resetDevice:
        return resetDevice();
      case R::setLogBase:
      case R::setLogFd:
        break;  // no dirty-page log: the device does not offer it
    }
    return refused();
  }

  Outcome getFeatures() { return replying(vhost::encodeU64(kOfferedFeatures)); }

  Outcome setFeatures(uint64_t bits) {
    features_ = bits & kOfferedFeatures;
    // A queue learns its features when it is created, so existing ones are made anew and keep
    // their positions.
    for (Vring& r : vrings_) rebuild(r);
    return {};
  }

  Outcome getProtocolFeatures() { return replying(vhost::encodeU64(kOfferedProtocol)); }

  Outcome setProtocolFeatures(uint64_t bits) {
    protocolFeatures_ = bits & kOfferedProtocol;
    return {};
  }

  Outcome getQueueNum() { return replying(vhost::encodeU64(kQueues)); }

  Outcome setOwner() { return {}; }

  // QEMU has to send the size, addresses and descriptors of every ring again after this.
  Outcome resetOwner() {
    forgetRings();
    return {};
  }

  Outcome resetDevice() {
    forgetRings();
    return {};
  }

  Outcome setMemTable(const vhost::MemoryTable& table, std::vector<UniqueFd>& fds) {
    // The new table is mapped first; if that fails, the old memory and its queues stay in use.
    auto memory = GuestMemory::map(table, fds);
    if (!memory) {
      log_("vsock: refused QEMU's memory table: " + memory.message());
      return refused();
    }
    // Every queue must be gone before memory_ is replaced, as each points into the old mapping.
    // rebuild() runs after the swap, too late to do this, and looks the kept ring addresses up in
    // the new table.
    for (Vring& r : vrings_) {
      if (r.queue) r.base = r.queue->nextAvail();
      r.queue.reset();
    }
    memory_ = std::move(*memory);
    for (Vring& r : vrings_) rebuild(r);
    return {};
  }

  Outcome setVringNum(uint32_t index, uint32_t num) {
    Vring& ring = vrings_[index];
    ring.num = num;
    rebuild(ring);
    // Before the addresses arrive there is nothing to build and the size alone is accepted;
    // afterwards success means that a queue exists.
    return {ring.queue.has_value() || !ring.addr, std::nullopt};
  }

  Outcome setVringAddr(const vhost::VringAddr& addr) {
    if (addr.index >= kQueues) return refused();
    Vring& ring = vrings_[addr.index];
    ring.addr = addr;
    rebuild(ring);
    // Succeeds only if the memory table and the ring size came earlier. The addresses are kept
    // even when this fails, so a later request can still complete the queue.
    return {ring.queue.has_value(), std::nullopt};
  }

  Outcome setVringBase(uint32_t index, uint32_t num) {
    Vring& ring = vrings_[index];
    ring.base = static_cast<uint16_t>(num);
    if (ring.queue) {
      // The queue is dropped first because rebuild() would otherwise overwrite the new base with
      // the old queue's position.
      ring.queue.reset();
      rebuild(ring);
    }
    return {};
  }

  // The ring stops: the guest's driver is going away or being reset.
  Outcome getVringBase(uint32_t index) {
    // The reply is the position from which a later setVringBase can resume. The queue stays, but
    // without its kick descriptor the ring is no longer ready.
    Vring& ring = vrings_[index];
    if (ring.queue) ring.base = ring.queue->nextAvail();
    if (ring.kicked) ring.kicked->cancel();
    ring.kick.reset();
    // Stopping any one ring ends all connections, not just traffic in that direction.
    conns_.clear();
    return replying(vhost::encodeVringState({index, ring.base}));
  }

  // The descriptor a KICK, CALL or ERR request brings: none when its payload says none comes;
  // absent when one should have come and did not.
  static std::optional<UniqueFd> ringFd(uint64_t payload, std::vector<UniqueFd>& fds) {
    if (payload & vhost::kVringNoFd) return UniqueFd();
    if (fds.empty()) return std::nullopt;
    // The descriptor moves out of the message to the ring; further ones in the same message are
    // ignored.
    return std::move(fds.front());
  }

  Outcome setVringKick(uint32_t index, uint64_t payload, std::vector<UniqueFd>& fds) {
    std::optional<UniqueFd> fd = ringFd(payload, fds);
    if (!fd) return refused();
    Vring& ring = vrings_[index];
    // Cancelled before the assignment below closes the old descriptor. When the request brings
    // none, kick ends up empty and the ring stops.
    if (ring.kicked) ring.kicked->cancel();
    ring.kick = std::move(*fd);
    if (ring.kick) {
      std::weak_ptr<Device> weak = weak_from_this();
      // The callback keeps the index rather than a reference to the ring, and looks it up when it
      // runs. Buffers queued before this request need no kick: serveQemu() is followed by a turn.
      ring.kicked = loop_->watch(ring.kick.get(), WatchMode::repeating, [weak, index] {
        if (auto self = weak.lock()) {
          self->kicked(index);
          self->turn();
        }
      });
      cutOff_ = false;  // a restarted device gets a fresh start
    }
    return {};
  }

  Outcome setVringCall(uint32_t index, uint64_t payload, std::vector<UniqueFd>& fds) {
    std::optional<UniqueFd> fd = ringFd(payload, fds);
    if (!fd) return refused();
    // Closes the previous descriptor; an empty one leaves the guest without interrupts from this
    // ring.
    vrings_[index].call = std::move(*fd);
    return {};
  }

  // The device reports no ring errors: the descriptor is taken and closed.
  Outcome setVringErr(uint64_t payload, std::vector<UniqueFd>& fds) {
    if (!ringFd(payload, fds)) return refused();
    return {};
  }

  Outcome setVringEnable(uint32_t index, uint32_t num) {
    // Disabling only pauses the ring: its queue, position and descriptors stay for when it is
    // enabled again.
    vrings_[index].enabled = num != 0;
    return {};
  }

  Outcome getConfig(const vhost::ConfigAccess& access) {
    return replying(vhost::encodeConfig({access.offset, access.size, access.flags, configBytes(access)}));
  }

  Outcome setConfig() { return {}; }  // the guest's CID is not the guest's to change

  std::shared_ptr<RunLoop> loop_;
  std::filesystem::path socketPath_;
  std::filesystem::path vsockDir_;
  uint64_t guestCid_;
  std::function<void(const std::string&)> log_;
  std::function<void()> driverStarted_;
  UniqueFd epoll_;  // the connections' descriptors
  UniqueFd vhostListen_;
  UniqueFd vsockListen_;
  UniqueFd vhostConn_;
  std::vector<std::shared_ptr<Watch>> watches_;
  std::shared_ptr<Watch> vhostWatch_;
  std::shared_ptr<Timer> closing_;
  std::unordered_map<int, uint32_t> watched_;
  uint64_t features_ = 0;
  uint64_t protocolFeatures_ = 0;
  // On the heap so that its address stays put while the queues point at it.
  std::unique_ptr<GuestMemory> memory_;
  std::array<Vring, kQueues> vrings_;
  bool cutOff_ = false;
  bool transportResetOwed_ = false;
  // Declared after the members its constructor arguments read and after epoll_ and watched_, which
  // its watch callback uses: they are built before it and destroyed after it.
  VsockConnections conns_;
  // Copies made at the end of each turn, so that holdings() need not touch conns_, which belongs
  // to the loop.
  std::atomic<size_t> heldConnections_{0};
  std::atomic<size_t> heldBytes_{0};
};

VhostUserVsock::VhostUserVsock(std::shared_ptr<Device> device) : device_(std::move(device)) {}

Result<std::unique_ptr<VhostUserVsock>> VhostUserVsock::start(std::shared_ptr<RunLoop> loop,
                                                              const std::filesystem::path& socketPath,
                                                              const std::filesystem::path& vsockDir,
                                                              uint64_t guestCid,
                                                              std::function<void(const std::string&)> log) {
  try {
    // Exceptions from allocation or path handling become an error status. If open() fails, the
    // last reference goes here and ~Device removes the socket files.
    auto device = std::make_shared<Device>(std::move(loop), socketPath, vsockDir, guestCid, std::move(log));
    if (auto opened = device->open(); !opened) return opened;
    return std::unique_ptr<VhostUserVsock>(new VhostUserVsock(std::move(device)));
  } catch (const std::exception& e) {
    return Status::error(e.what());
  }
}

// The numbers are as of the last turn. They are two separate loads, so a turn in between can make
// them disagree slightly.
VhostUserVsock::Holdings VhostUserVsock::holdings() const {
  return {device_->heldConnections_.load(std::memory_order_relaxed),
          device_->heldBytes_.load(std::memory_order_relaxed)};
}

// Rings already ready do not trigger the callback at once: it runs after the next message from
// QEMU that finds both ready, and replaces one that has not fired.
void VhostUserVsock::onGuestDriverStarted(std::function<void()> started) {
  device_->driverStarted_ = std::move(started);
}

VhostUserVsock::~VhostUserVsock() {
  // A callback in progress may hold the device a little longer; the sockets and connections then
  // go when it returns.
  device_->leave();
}

}  // namespace tavrin
