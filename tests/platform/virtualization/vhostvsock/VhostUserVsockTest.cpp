// The whole device with the test playing QEMU on its vhost-user socket (features, config,
// memory table with a memfd, vring setup, kicks and calls through eventfds) and the guest's
// driver in that memory, end to end to a host client on vsock.sock.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/virtualization/vhostvsock/LittleEndian.h"
#include "platform/virtualization/vhostvsock/VhostUserMessages.h"
#include "platform/virtualization/vhostvsock/VhostUserVsock.h"
#include "platform/virtualization/vhostvsock/VsockPackets.h"
#include "protocol/HybridVsock.h"
#include "support/HostProcess.h"
#include "support/LoopThread.h"
#include "support/TestEnv.h"
#include "support/VirtqueueDriver.h"

namespace tavrin::test {
namespace {

using vhost::Request;

class VhostUserVsockTest : public ::testing::Test {
 public:  // the bad-guest table reaches the rings
  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "vsock");
    auto started = VhostUserVsock::start(loop.loop(), dir.path() / "vhost.sock", dir.path() / "vsock", 3,
                                         [this](const std::string& l) {
                                           std::lock_guard<std::mutex> lock(mutex);
                                           log.push_back(l);
                                         });
    ASSERT_TRUE(started) << started.message();
    device = std::move(*started);
    connectQemu();
    ASSERT_TRUE(qemu);
    timeval tv{5, 0};
    ::setsockopt(qemu.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // The device ends on its loop, as the machine ends it.
  void TearDown() override {
    loop.call([this] { device.reset(); });
  }

  std::vector<std::string> logLines() {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }

  // QEMU's end of the vhost-user socket, in `qemu`; invalid (and a failure) when it is refused.
  void connectQemu() {
    auto connected = HybridVsock::connectUnix(dir.path() / "vhost.sock");
    EXPECT_TRUE(connected) << connected.message();
    qemu = connected ? std::move(*connected) : UniqueFd();
  }
  // A host client of the device's vsock.sock; invalid when it is refused.
  UniqueFd connectClient() {
    auto connected = HybridVsock::connectUnix(dir.path() / "vsock" / "vsock.sock");
    EXPECT_TRUE(connected) << connected.message();
    return connected ? std::move(*connected) : UniqueFd();
  }

  void send(Request request, const std::vector<uint8_t>& payload, std::vector<int> fds = {},
            uint32_t flags = 0) {
    std::vector<uint8_t> bytes = vhost::encodeHeader(
        {static_cast<uint32_t>(request), vhost::kVersion | flags, static_cast<uint32_t>(payload.size())});
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    iovec iov{bytes.data(), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    if (!fds.empty()) {
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    ASSERT_EQ(::sendmsg(qemu.get(), &msg, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // The reply to `request`: its payload.
  std::vector<uint8_t> reply(Request request) {
    auto read = vhost::readMessage(qemu.get());
    EXPECT_TRUE(read && *read) << read.message();
    if (!read || !*read) return {};
    std::optional<vhost::Message>& m = *read;
    EXPECT_EQ(m->header.request, static_cast<uint32_t>(request));
    EXPECT_TRUE(m->header.flags & vhost::kFlagReply);
    return m->payload;
  }
  uint64_t replyU64(Request request) {
    std::vector<uint8_t> p = reply(request);
    return p.size() == 8 ? loadLittle<uint64_t>(p.data()) : ~uint64_t{0};
  }

  std::vector<uint8_t> u64(uint64_t v) { return vhost::encodeU64(v); }
  std::vector<uint8_t> state(uint32_t index, uint32_t num) { return vhost::encodeVringState({index, num}); }

  void negotiate() {
    send(Request::getFeatures, {});
    const uint64_t features = replyU64(Request::getFeatures);
    ASSERT_TRUE(features & vhost::kFeatureVersion1);
    ASSERT_TRUE(features & vhost::kFeatureProtocolFeatures);
    send(Request::getProtocolFeatures, {});
    const uint64_t protocol = replyU64(Request::getProtocolFeatures);
    ASSERT_TRUE(protocol & vhost::kProtocolConfig);
    ASSERT_TRUE(protocol & vhost::kProtocolReplyAck);
    // 0x209: a low byte past the three rings, which is no ring index here.
    send(Request::setProtocolFeatures,
         u64(vhost::kProtocolConfig | vhost::kProtocolReplyAck | vhost::kProtocolMq), {},
         vhost::kFlagNeedReply);
    ASSERT_EQ(replyU64(Request::setProtocolFeatures), 0u);
    send(Request::setOwner, {});
    send(Request::setFeatures, u64(vhost::kFeatureVersion1 | vhost::kFeatureProtocolFeatures));
  }

  void setMemory() {
    std::vector<uint8_t> table(8 + 32);
    const vhost::MemoryRegion r = guest.region();
    storeLittle<uint32_t>(table.data(), 1);
    storeLittle(table.data() + 8, r.guestAddr);
    storeLittle(table.data() + 16, r.size);
    storeLittle(table.data() + 24, r.userAddr);
    storeLittle(table.data() + 32, r.mmapOffset);
    UniqueFd fd = guest.dupFd();
    send(Request::setMemTable, table, {fd.get()}, vhost::kFlagNeedReply);
    ASSERT_EQ(replyU64(Request::setMemTable), 0u);
  }

  void setRing(uint32_t index, VirtqueueDriver& ring, UniqueFd& kick, UniqueFd& call) {
    kick.reset(::eventfd(0, EFD_CLOEXEC));
    call.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    send(Request::setVringNum, state(index, ring.size()));
    send(Request::setVringBase, state(index, 0));
    std::vector<uint8_t> addr(40, 0);
    storeLittle<uint32_t>(addr.data(), index);
    storeLittle(addr.data() + 8, ring.descUser());
    storeLittle(addr.data() + 16, ring.usedUser());
    storeLittle(addr.data() + 24, ring.availUser());
    send(Request::setVringAddr, addr, {}, vhost::kFlagNeedReply);
    ASSERT_EQ(replyU64(Request::setVringAddr), 0u);
    send(Request::setVringKick, u64(index), {kick.get()});
    send(Request::setVringCall, u64(index), {call.get()});
    send(Request::setVringEnable, state(index, 1), {}, vhost::kFlagNeedReply);
    ASSERT_EQ(replyU64(Request::setVringEnable), 0u);
  }

  void kick(UniqueFd& fd) {
    const uint64_t one = 1;
    ASSERT_EQ(::write(fd.get(), &one, 8), 8);
  }

  // Waits for the device's call on a ring.
  bool called(UniqueFd& fd) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    uint64_t count;
    return ::read(fd.get(), &count, 8) == 8;
  }

  // Offers a receive buffer split as the 6.1 driver does: header, then payload.
  void offerReceive() {
    const uint64_t head = rx->buffer(vsock::kHeaderSize), body = rx->buffer(4096);
    rxBuffers.push_back({head, body});
    rx->offer({{head, vsock::kHeaderSize, true}, {body, 4096, true}});
  }

  // The guest sends a packet from its port 5000 to the host's `hostPort`, header and payload apart.
  void guestSends(vsock::Op op, uint32_t hostPort, const std::string& payload = {}, uint32_t flags = 0) {
    vsock::Header h;
    h.flags = flags;
    h.srcCid = 3;
    h.dstCid = 2;
    h.srcPort = 5000;
    h.dstPort = hostPort;
    h.len = static_cast<uint32_t>(payload.size());
    h.op = static_cast<uint16_t>(op);
    h.bufAlloc = 65536;
    auto bytes = vsock::encodeHeader(h);
    const uint64_t head = tx->buffer(bytes.size(), std::string(bytes.begin(), bytes.end()));
    if (payload.empty()) {
      tx->offer({{head, vsock::kHeaderSize, false}});
    } else {
      const uint64_t body = tx->buffer(payload.size(), payload);
      tx->offer({{head, vsock::kHeaderSize, false}, {body, static_cast<uint32_t>(payload.size()), false}});
    }
    kick(txKick);
  }

  // The n-th packet the device put in the receive ring.
  std::pair<vsock::Header, std::string> received(uint16_t n) {
    auto [id, len] = rx->used(n);
    const auto& [head, body] = rxBuffers.at(n);
    vsock::Header h = *vsock::parseHeader(std::span(guest.at(head), vsock::kHeaderSize));
    EXPECT_EQ(len, vsock::kHeaderSize + h.len);
    return {h, std::string(reinterpret_cast<char*>(guest.at(body)), h.len)};
  }

  // Sets the device up as QEMU does when the guest's driver starts.
  void startDevice() {
    negotiate();
    send(Request::getConfig, vhost::encodeConfig({0, 8, 0, std::vector<uint8_t>(8, 0)}));
    std::vector<uint8_t> config = reply(Request::getConfig);
    ASSERT_EQ(config.size(), 12u + 8u);
    EXPECT_EQ(loadLittle<uint64_t>(config.data() + 12), 3u) << "the guest's CID";
    setMemory();
    setRing(0, *rx, rxKick, rxCall);
    setRing(1, *tx, txKick, txCall);
    for (int i = 0; i < 8; ++i) offerReceive();
    kick(rxKick);
  }

  TempDir dir;
  std::mutex mutex;
  std::vector<std::string> log;
  LoopThread loop;
  std::unique_ptr<VhostUserVsock> device;
  UniqueFd qemu;
  TestGuestMemory guest{1 << 20};
  std::unique_ptr<VirtqueueDriver> rx = std::make_unique<VirtqueueDriver>(guest, 16);
  std::unique_ptr<VirtqueueDriver> tx = std::make_unique<VirtqueueDriver>(guest, 16);
  UniqueFd rxKick, rxCall, txKick, txCall;
  std::vector<std::pair<uint64_t, uint64_t>> rxBuffers;
};

TEST_F(VhostUserVsockTest, HostClientReachesTheGuestThroughTheRings) {
  startDevice();
  UniqueFd client = connectClient();
  ASSERT_TRUE(client);
  ASSERT_TRUE(writeAll(client.get(), "CONNECT 5000\n"));
  ASSERT_TRUE(called(rxCall));
  ASSERT_EQ(rx->usedIndex(), 1);
  auto [request, none] = received(0);
  EXPECT_EQ(request.op, static_cast<uint16_t>(vsock::Op::request));
  EXPECT_EQ(request.dstCid, 3u);
  EXPECT_EQ(request.dstPort, 5000u);

  guestSends(vsock::Op::response, request.srcPort);
  ASSERT_TRUE(called(txCall));
  timeval tv{5, 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto ok = HybridVsock::readLine(client.get());
  EXPECT_EQ(ok ? *ok : ok.message(), "OK " + std::to_string(request.srcPort));

  guestSends(vsock::Op::rw, request.srcPort, "ping");
  char buffer[16] = {};
  ASSERT_EQ(::read(client.get(), buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");

  ASSERT_TRUE(writeAll(client.get(), "pong"));
  ASSERT_TRUE(called(rxCall));
  auto [data, payload] = received(1);
  EXPECT_EQ(data.op, static_cast<uint16_t>(vsock::Op::rw));
  EXPECT_EQ(payload, "pong");
  EXPECT_TRUE(logLines().empty());

  // The driver going away stops the ring where it stood.
  send(Request::getVringBase, state(0, 0));
  EXPECT_EQ(reply(Request::getVringBase), state(0, 2));
  EXPECT_EQ(::read(client.get(), buffer, sizeof buffer), 0) << "connections end with the device";
}

// A connection the guest shut down both ways while the host side holds its bytes untaken is reset
// after two seconds of the loop's clock, not of the wall's.
TEST_F(VhostUserVsockTest, AHalfClosedConnectionIsResetOnTheLoopsClock) {
  startDevice();
  auto listener = HybridVsock::listenUnix(HybridVsock::hostSocket(dir.path() / "vsock", 9101));
  ASSERT_TRUE(listener) << listener.message();  // never accepted, so nothing reads what the device forwards
  guestSends(vsock::Op::request, 9101);
  ASSERT_TRUE(called(txCall));
  ASSERT_TRUE(eventually([&] { return device->holdings().connections == 1; }));
  // More than a Unix socket holds, within the guest's credit.
  for (int i = 0; i < 16; ++i) {
    guestSends(vsock::Op::rw, 9101, std::string(16384, 'x'));
    ASSERT_TRUE(called(txCall));
  }
  guestSends(vsock::Op::shutdown, 9101, {}, vsock::kShutdownSend | vsock::kShutdownReceive);
  ASSERT_TRUE(called(txCall));
  // Room for every packet the device has for the guest, the reset included.
  for (uint16_t used = rx->usedIndex(), offered = 0; offered < used; ++offered) offerReceive();
  kick(rxKick);
  ASSERT_TRUE(eventually([&] { return device->holdings().bytesBuffered > 0; }));
  auto resets = [&] {
    size_t n = 0;
    for (uint16_t i = 0; i < rx->usedIndex(); ++i) {
      auto [h, payload] = received(i);
      n += h.op == static_cast<uint16_t>(vsock::Op::rst) && h.dstPort == 5000;
    }
    return n;
  };
  loop.advance(1.9);
  EXPECT_EQ(resets(), 0u);
  EXPECT_EQ(device->holdings().connections, 1u);
  loop.advance(0.2);
  EXPECT_EQ(resets(), 1u);
  EXPECT_EQ(device->holdings().connections, 0u);
  EXPECT_EQ(device->holdings().bytesBuffered, 0u);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("reset"), std::string::npos) << lines[0];
}

// A booting guest's handshake ends when its driver has set up the receive and send rings (QEMU
// keeps the event ring): told once, not for the memory table or one ring alone, nor again when
// the driver sets the rings up anew.
TEST_F(VhostUserVsockTest, TellsOnceThatTheGuestsDriverSetUpTheRings) {
  int started = 0;
  loop.call([&] { device->onGuestDriverStarted([&] { ++started; }); });
  negotiate();
  setMemory();
  setRing(0, *rx, rxKick, rxCall);
  loop.call([] {});
  EXPECT_EQ(started, 0);
  setRing(1, *tx, txKick, txCall);
  loop.call([] {});
  EXPECT_EQ(started, 1);
  send(Request::getVringBase, state(1, 0));
  reply(Request::getVringBase);
  setRing(1, *tx, txKick, txCall);
  loop.call([] {});
  EXPECT_EQ(started, 1);
}

TEST_F(VhostUserVsockTest, QemuLeavingIsLoggedAndANewQemuIsServed) {
  startDevice();
  qemu.reset();
  ASSERT_TRUE(eventually([&] { return logLines().size() == 1; }));
  EXPECT_NE(logLines()[0].find("QEMU"), std::string::npos);
  connectQemu();
  ASSERT_TRUE(qemu);
  send(Request::getFeatures, {});
  EXPECT_TRUE(replyU64(Request::getFeatures) & vhost::kFeatureVersion1);
}

// QEMU's vhost-user connection drops and comes back while the guest runs on: its connections
// are gone here, so the guest is told to drop them, once.
TEST_F(VhostUserVsockTest, AReconnectedQemuTellsTheGuestToDropItsConnections) {
  VirtqueueDriver events(guest, 4);
  UniqueFd eventKick, eventCall;
  const uint64_t buffer = events.buffer(4, "\xff\xff\xff\xff");
  events.offer({{buffer, 4, true}});
  auto setUp = [&] {
    negotiate();
    setMemory();
    setRing(2, events, eventKick, eventCall);
    // A reply after the rings are set: the device has looked at them by then.
    send(Request::getFeatures, {});
    replyU64(Request::getFeatures);
  };
  setUp();
  EXPECT_EQ(events.usedIndex(), 0) << "a first QEMU brings no event";

  qemu.reset();
  ASSERT_TRUE(eventually([&] { return logLines().size() == 1; }));
  connectQemu();
  ASSERT_TRUE(qemu);
  setUp();
  ASSERT_TRUE(eventually([&] { return events.usedIndex() == 1; }));
  uint64_t calls = 0;
  EXPECT_EQ(::read(eventCall.get(), &calls, 8), 8) << "the guest is interrupted";
  EXPECT_EQ(events.used(0).second, 4u);
  EXPECT_EQ(loadLittle<uint32_t>(guest.at(buffer)), 0u) << "the transport reset event";

  events.offer({{events.buffer(4), 4, true}});
  kick(eventKick);
  send(Request::getFeatures, {});
  replyU64(Request::getFeatures);
  EXPECT_EQ(events.usedIndex(), 1) << "posted once";
}

struct BadGuest {
  const char* name;
  std::function<void(VhostUserVsockTest&)> act;
};

class VhostUserVsockBadGuest : public VhostUserVsockTest, public ::testing::WithParamInterface<BadGuest> {};

TEST_P(VhostUserVsockBadGuest, IsCutOffWithOneLogLine) {
  startDevice();
  UniqueFd client = connectClient();
  ASSERT_TRUE(writeAll(client.get(), "CONNECT 5000\n"));
  ASSERT_TRUE(called(rxCall));
  GetParam().act(*this);
  kick(txKick);
  ASSERT_TRUE(eventually([&] { return !logLines().empty(); }));
  char c;
  EXPECT_EQ(::read(client.get(), &c, 1), 0) << "its connections are dropped";
  // Further kicks change nothing and log nothing more.
  kick(txKick);
  send(Request::getFeatures, {});
  EXPECT_NE(replyU64(Request::getFeatures), 0u) << "the device still answers QEMU";
  EXPECT_EQ(logLines().size(), 1u) << logLines()[0];
  EXPECT_NE(logLines()[0].find("cut off"), std::string::npos) << logLines()[0];
}

uint64_t headerBuffer(VirtqueueDriver& tx, uint32_t len) {
  vsock::Header h;
  h.srcCid = 3;
  h.dstCid = 2;
  h.srcPort = 5000;
  h.dstPort = 9101;
  h.len = len;
  h.op = static_cast<uint16_t>(vsock::Op::rw);
  auto bytes = vsock::encodeHeader(h);
  return tx.buffer(bytes.size(), std::string(bytes.begin(), bytes.end()));
}

INSTANTIATE_TEST_SUITE_P(
    VhostUserVsock, VhostUserVsockBadGuest,
    ::testing::Values(BadGuest{"DescriptorIndexOutOfRange", [](VhostUserVsockTest& t) { t.tx->publish(40); }},
                      BadGuest{"AddressOutsideMemory",
                               [](VhostUserVsockTest& t) {
                                 t.tx->writeDescriptor(0, 0x40000000, 44, 0, 0);
                                 t.tx->publish(0);
                               }},
                      BadGuest{"LoopInChain",
                               [](VhostUserVsockTest& t) {
                                 const uint64_t b = headerBuffer(*t.tx, 0);
                                 t.tx->writeDescriptor(0, b, 44, 1, 1);
                                 t.tx->writeDescriptor(1, b, 44, 1, 0);
                                 t.tx->publish(0);
                               }},
                      BadGuest{"LengthLargerThanBuffer",
                               [](VhostUserVsockTest& t) {
                                 const uint64_t b = headerBuffer(*t.tx, 4096);
                                 const uint64_t body = t.tx->buffer(16);
                                 t.tx->offer({{b, 44, false}, {body, 16, false}});
                               }},
                      BadGuest{"PacketShorterThanItsHeader",
                               [](VhostUserVsockTest& t) {
                                 t.tx->offer({{headerBuffer(*t.tx, 0), 20, false}});
                               }},
                      BadGuest{"AvailableIndexRunsAhead",
                               [](VhostUserVsockTest& t) { t.tx->setAvailIndex(1000); }}),
    [](const auto& info) { return std::string(info.param.name); });

// What QEMU hears back for each request on its own, and which of them leave a log line: a
// reply where the request asks for one, else an acknowledgement only where QEMU wants one (0 for
// done, 1 for refused), and nothing more. A getQueueNum after the steps shows nothing else came.
struct Step {
  Request request;
  std::vector<uint8_t> payload;
  bool withFd = false;
  uint32_t flags = vhost::kFlagNeedReply;
  std::optional<std::vector<uint8_t>> answer;  // the reply's payload; none when nothing comes back
};

struct Answers {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> log;  // each line's start
};
void PrintTo(const Answers& answers, std::ostream* os) {
  *os << answers.name;
}

std::vector<uint8_t> u64Bytes(uint64_t v) {
  return vhost::encodeU64(v);
}
std::vector<uint8_t> stateBytes(uint32_t index, uint32_t num) {
  return vhost::encodeVringState({index, num});
}
const std::vector<uint8_t> kDone = u64Bytes(0);
const std::vector<uint8_t> kRefused = u64Bytes(1);

std::vector<uint8_t> configBytes(uint32_t offset, uint32_t size, std::vector<uint8_t> data) {
  return vhost::encodeConfig({offset, size, 0, std::move(data)});
}

class VhostUserVsockAnswers : public VhostUserVsockTest, public ::testing::WithParamInterface<Answers> {};

TEST_P(VhostUserVsockAnswers, EachRequestAsQemuHearsIt) {
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE("request " + std::to_string(static_cast<uint32_t>(step.request)));
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC));
    send(step.request, step.payload, step.withFd ? std::vector<int>{fd.get()} : std::vector<int>{},
         step.flags);
    if (step.answer) {
      EXPECT_EQ(reply(step.request), *step.answer);
    }
  }
  send(Request::getQueueNum, {});
  EXPECT_EQ(replyU64(Request::getQueueNum), 3u);
  const std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), GetParam().log.size()) << (lines.empty() ? "" : lines[0]);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(GetParam().log[i], 0), 0u) << lines[i];
}

const uint64_t kFeatures = vhost::kFeatureVersion1 | vhost::kFeatureProtocolFeatures |
                           vhost::kFeatureEventIdx | vhost::kFeatureIndirectDesc;
const uint64_t kProtocol = vhost::kProtocolMq | vhost::kProtocolReplyAck | vhost::kProtocolConfig;

std::vector<uint8_t> ringAddr(uint32_t index) {
  std::vector<uint8_t> addr(40, 0);
  storeLittle<uint32_t>(addr.data(), index);
  return addr;
}

// A table of one region, which needs a descriptor to map.
std::vector<uint8_t> oneRegion() {
  std::vector<uint8_t> table(8 + 32, 0);
  storeLittle<uint32_t>(table.data(), 1);
  storeLittle<uint64_t>(table.data() + 16, 4096);
  return table;
}

INSTANTIATE_TEST_SUITE_P(
    VhostUserVsock, VhostUserVsockAnswers,
    ::testing::Values(
        // A reply is sent whether or not QEMU asked for an acknowledgement, and only the reply.
        Answers{"Offers",
                {{Request::getFeatures, {}, false, 0, u64Bytes(kFeatures)},
                 {Request::getFeatures, {}, false, vhost::kFlagNeedReply, u64Bytes(kFeatures)},
                 {Request::getProtocolFeatures, {}, false, 0, u64Bytes(kProtocol)}},
                {}},
        Answers{"Settings",
                {{Request::setFeatures, u64Bytes(~uint64_t{0}), false, vhost::kFlagNeedReply, kDone},
                 {Request::setProtocolFeatures, u64Bytes(~uint64_t{0}), false, vhost::kFlagNeedReply, kDone},
                 {Request::setOwner, {}, false, vhost::kFlagNeedReply, kDone},
                 {Request::resetOwner, {}, false, vhost::kFlagNeedReply, kDone},
                 {Request::resetDevice, {}, false, vhost::kFlagNeedReply, kDone},
                 {Request::setConfig, configBytes(0, 8, std::vector<uint8_t>(8, 9)), false,
                  vhost::kFlagNeedReply, kDone},
                 {Request::setOwner, {}, false, 0, std::nullopt}},
                {}},
        Answers{"GuestCidInConfig",
                {{Request::getConfig, configBytes(0, 8, std::vector<uint8_t>(8, 0)), false, 0,
                  configBytes(0, 8, {3, 0, 0, 0, 0, 0, 0, 0})},
                 {Request::getConfig, configBytes(4, 8, std::vector<uint8_t>(8, 0)), false, 0,
                  configBytes(4, 8, std::vector<uint8_t>(8, 0))},
                 {Request::setConfig, configBytes(0, 8, std::vector<uint8_t>(8, 9)), false, 0, std::nullopt},
                 {Request::getConfig, configBytes(0, 2, {0, 0}), false, 0, configBytes(0, 2, {3, 0})}},
                {}},
        // A ring's base holds without memory; reading it stops the ring and answers with it.
        Answers{"RingBase",
                {{Request::setVringNum, stateBytes(1, 16), false, vhost::kFlagNeedReply, kDone},
                 {Request::setVringBase, stateBytes(1, 7), false, vhost::kFlagNeedReply, kDone},
                 {Request::getVringBase, stateBytes(1, 0), false, 0, stateBytes(1, 7)},
                 {Request::getVringBase, stateBytes(2, 0), false, vhost::kFlagNeedReply, stateBytes(2, 0)},
                 {Request::setVringEnable, stateBytes(2, 1), false, vhost::kFlagNeedReply, kDone},
                 {Request::setVringEnable, stateBytes(2, 0), false, 0, std::nullopt}},
                {}},
        // Ring requests past the three queues are refused, and say so only when asked.
        Answers{"RingIndexPastTheQueues",
                {{Request::setVringNum, stateBytes(3, 16), false, vhost::kFlagNeedReply, kRefused},
                 {Request::getVringBase, stateBytes(3, 0), false, vhost::kFlagNeedReply, kRefused},
                 {Request::getVringBase, stateBytes(3, 0), false, 0, std::nullopt},
                 {Request::setVringEnable, stateBytes(255, 1), false, vhost::kFlagNeedReply, kRefused},
                 {Request::setVringAddr, ringAddr(3), false, vhost::kFlagNeedReply, kRefused},
                 {Request::setVringKick, u64Bytes(3), true, vhost::kFlagNeedReply, kRefused},
                 {Request::setVringCall, u64Bytes(0x103), false, vhost::kFlagNeedReply, kRefused}},
                {}},
        // KICK, CALL and ERR take the descriptor that came unless the payload says none comes.
        Answers{
            "RingDescriptors",
            {{Request::setVringKick, u64Bytes(0), false, vhost::kFlagNeedReply, kRefused},
             {Request::setVringCall, u64Bytes(1), false, vhost::kFlagNeedReply, kRefused},
             {Request::setVringErr, u64Bytes(2), false, vhost::kFlagNeedReply, kRefused},
             {Request::setVringKick, u64Bytes(0), true, vhost::kFlagNeedReply, kDone},
             {Request::setVringCall, u64Bytes(1), true, vhost::kFlagNeedReply, kDone},
             {Request::setVringErr, u64Bytes(2), true, vhost::kFlagNeedReply, kDone},
             {Request::setVringKick, u64Bytes(vhost::kVringNoFd), false, vhost::kFlagNeedReply, kDone},
             {Request::setVringCall, u64Bytes(vhost::kVringNoFd | 1), false, vhost::kFlagNeedReply, kDone},
             {Request::setVringErr, u64Bytes(vhost::kVringNoFd | 2), true, 0, std::nullopt}},
            {}},
        // A ring address before any memory is kept but cannot make a ring.
        Answers{"RingAddressWithoutMemory",
                {{Request::setVringAddr, ringAddr(0), false, vhost::kFlagNeedReply, kRefused},
                 {Request::setVringNum, stateBytes(0, 16), false, vhost::kFlagNeedReply, kRefused}},
                {}},
        // What it cannot read is refused with a log line; what it reads but does not do, without.
        Answers{"Unknown",
                {{Request::setLogBase, u64Bytes(0), false, vhost::kFlagNeedReply, kRefused},
                 {Request::setLogFd, {}, true, vhost::kFlagNeedReply, kRefused},
                 {static_cast<Request>(99), {}, false, vhost::kFlagNeedReply, kRefused},
                 {Request::setFeatures, {1, 2, 3, 4}, false, vhost::kFlagNeedReply, kRefused},
                 {Request::setMemTable, {0, 0, 0, 0, 0, 0, 0, 0}, false, 0, std::nullopt},
                 {Request::setMemTable, oneRegion(), false, vhost::kFlagNeedReply, kRefused}},
                {"vsock: refused vhost-user request 7", "vsock: refused vhost-user request 99",
                 "vsock: refused vhost-user request 2", "vsock: refused vhost-user request 5",
                 "vsock: refused QEMU's memory table: memory table without a descriptor for each region"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VhostUserVsockTest, RefusesWhatItCannotHonour) {
  negotiate();
  // A region larger than its file.
  std::vector<uint8_t> table(8 + 32);
  storeLittle<uint32_t>(table.data(), 1);
  storeLittle<uint64_t>(table.data() + 8, 0x100000);
  storeLittle<uint64_t>(table.data() + 16, 64ull << 20);
  storeLittle<uint64_t>(table.data() + 24, 0x7f0000000000);
  UniqueFd fd = guest.dupFd();
  send(Request::setMemTable, table, {fd.get()}, vhost::kFlagNeedReply);
  EXPECT_NE(replyU64(Request::setMemTable), 0u);
  // A ring before any memory, a ring index past the three queues, a request it does not know.
  std::vector<uint8_t> addr(40, 0);
  send(Request::setVringAddr, addr, {}, vhost::kFlagNeedReply);
  EXPECT_NE(replyU64(Request::setVringAddr), 0u);
  send(Request::setVringNum, state(7, 8), {}, vhost::kFlagNeedReply);
  EXPECT_NE(replyU64(Request::setVringNum), 0u);
  send(static_cast<Request>(99), {}, {}, vhost::kFlagNeedReply);
  EXPECT_NE(replyU64(static_cast<Request>(99)), 0u);
  // Still serving.
  send(Request::getFeatures, {});
  EXPECT_TRUE(replyU64(Request::getFeatures) & vhost::kFeatureVersion1);
}

}  // namespace
}  // namespace tavrin::test
