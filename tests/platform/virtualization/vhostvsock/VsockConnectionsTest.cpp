// The connection table between guest packets and the host's Unix sockets, with the test
// playing the guest's driver: connects each way, credit both ways, shutdown in each
// direction, resets and floods.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>

#include "platform/virtualization/vhostvsock/VsockConnections.h"
#include "protocol/HybridVsock.h"
#include "support/TestEnv.h"

namespace tavrin::test {
namespace {

using vsock::Op;
constexpr uint64_t kGuestCid = 3;
// The default buffer size that the guest announces. Tests that run the guest out of credit count
// against it: 256 KiB is 262144 bytes, or four chunks of 64 KiB.
constexpr uint32_t kGuestBuf = 256 * 1024;

struct Packet {
  vsock::Header h;
  std::string payload;
  Op op() const { return static_cast<Op>(h.op); }
};

// What can be read from fd now, without waiting; "<eof>" when its peer closed.
std::string readNow(int fd) {
  // Data is gathered first and the end mark is added after it, so a peer that wrote and then
  // closed reads as "last words<eof>". When recv would block, the loop ends with what it has,
  // which may be an empty string.
  std::string out;
  char buffer[65536];
  for (;;) {
    // MSG_DONTWAIT is needed because some descriptors read here are blocking: client() makes just
    // the table's end of its pair non-blocking.
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // A Unix socket closed with bytes unread reaches its peer as a reset: closed all the same.
    if (n == 0 || errno == ECONNRESET) out += "<eof>";
    return out;
  }
}

class VsockConnectionsTest : public ::testing::Test {
 protected:
  // Delivers the readiness of watched descriptors, as the device loop does.
  void pump() {
    // The poll set is rebuilt in each round because onReady may change what is watched. Ten rounds
    // bound the loop when a descriptor stays ready, since poll reports it again every time. The
    // loop returns early once nothing is ready.
    for (int round = 0; round < 10; ++round) {
      std::vector<pollfd> fds;
      for (auto [fd, events] : watched) {
        short want = 0;
        if (events & EPOLLIN) want |= POLLIN;
        if (events & EPOLLOUT) want |= POLLOUT;
        if (events & EPOLLRDHUP) want |= POLLRDHUP;
        fds.push_back({fd, want, 0});
      }
      if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return;
      for (const pollfd& p : fds) {
        // An earlier onReady in this same pass may have stopped watching this descriptor, so its
        // result from poll is stale and must not be delivered.
        if (!p.revents || !watched.count(p.fd)) continue;
        uint32_t events = 0;
        if (p.revents & POLLIN) events |= EPOLLIN;
        if (p.revents & POLLOUT) events |= EPOLLOUT;
        // Hang-up and error are reported by poll without being asked for, just as epoll does, so
        // they are passed on although the wanted mask never holds them.
        if (p.revents & POLLHUP) events |= EPOLLHUP;
        if (p.revents & POLLRDHUP) events |= EPOLLRDHUP;
        if (p.revents & POLLERR) events |= EPOLLERR;
        conns.onReady(p.fd, events);
      }
    }
  }

  // Everything there is for the guest now, each in a receive buffer of `room` payload bytes.
  std::vector<Packet> toGuest(size_t room = 4096) {
    // Readiness is delivered once, before draining. Bytes that reach a socket during the loop
    // below are seen at the next call.
    pump();
    std::vector<Packet> out;
    while (conns.hasPacketForGuest()) {
      std::optional<std::vector<uint8_t>> bytes = conns.nextForGuest(room);
      // An empty result ends the loop even while hasPacketForGuest() holds, so a disagreement
      // between the two cannot hang the test.
      if (!bytes) break;
      // The payload is copied out behind the header, so a Packet stays valid after the raw bytes
      // are gone. `room` limits the payload alone; the header comes on top of it.
      Packet p{*vsock::parseHeader(*bytes), std::string(bytes->begin() + vsock::kHeaderSize, bytes->end())};
      EXPECT_EQ(p.h.len, p.payload.size());
      EXPECT_LE(p.payload.size(), room);
      EXPECT_EQ(p.h.srcCid, vsock::kHostCid);
      EXPECT_EQ(p.h.dstCid, kGuestCid);
      out.push_back(p);
    }
    return out;
  }

  // A packet from the guest's port `guestPort` to the host's `hostPort`.
  bool fromGuest(Op op, uint32_t guestPort, uint32_t hostPort, const std::string& payload = {},
                 uint32_t flags = 0, uint32_t bufAlloc = kGuestBuf, uint32_t fwdCnt = 0) {
    // Credit travels in every packet, not just in credit updates. With the defaults, each one
    // repeats a 256 KiB buffer and a forwarded count of 0, so a test about credit has to pass its
    // own numbers.
    vsock::Header h;
    h.srcCid = kGuestCid;
    h.dstCid = vsock::kHostCid;
    h.srcPort = guestPort;
    h.dstPort = hostPort;
    h.len = static_cast<uint32_t>(payload.size());
    h.op = static_cast<uint16_t>(op);
    h.flags = flags;
    h.bufAlloc = bufAlloc;
    h.fwdCnt = fwdCnt;
    Status taken =
        conns.fromGuest(h, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    // The message is kept for tests that check why a packet failed. False means that the call
    // itself failed; a packet for an unknown connection still returns true and is answered by a
    // reset.
    fault = taken.message();
    return taken.ok();
  }

  // A host client on vsock.sock that has written `first`; the test's end.
  UniqueFd client(const std::string& first) {
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
    // The table owns this end from here on. It learns of the bytes written next when pump()
    // reports the descriptor readable, so a test can still close its end before the line is seen.
    conns.acceptClient(UniqueFd(pair[0]));
    writeAll(pair[1], first);
    return UniqueFd(pair[1]);
  }

  // The guest's connection from `guestPort` to host port 9101, accepted there; the host's end.
  UniqueFd guestConnection(uint32_t guestPort, uint32_t bufAlloc = kGuestBuf) {
    // The listener is made at the first call and then shared by later ones. A test that never
    // comes here has nobody listening on port 9101.
    if (!listener) {
      auto listening = HybridVsock::listenUnix(HybridVsock::hostSocket(dir.path(), 9101));
      EXPECT_TRUE(listening) << listening.message();
      if (listening) listener = std::move(*listening);
    }
    EXPECT_TRUE(fromGuest(Op::request, guestPort, 9101, {}, 0, bufAlloc));
    std::vector<Packet> answer = toGuest();
    EXPECT_EQ(answer.size(), 1u);
    // The ASSERT macros return without a value, so a helper that returns something uses EXPECT and
    // leaves by hand before touching answer[0].
    if (answer.empty()) return UniqueFd();
    EXPECT_EQ(answer[0].op(), Op::response);
    EXPECT_EQ(answer[0].h.srcPort, 9101u);
    EXPECT_EQ(answer[0].h.dstPort, guestPort);
    // Accepting comes last because a Unix connect completes once it is in the listener's backlog.
    // The guest therefore gets its response before anyone has accepted.
    return UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  }

  // A host client's connection to guest port 5000, answered; the client and the host port.
  std::pair<UniqueFd, uint32_t> hostConnection() {
    // The handshake runs in three steps: the client's line becomes a request, the guest's response
    // is matched by the host port which that request carried, and then the client gets its OK line
    // with the same port.
    UniqueFd c = client("CONNECT 5000\n");
    std::vector<Packet> request = toGuest();
    EXPECT_EQ(request.size(), 1u);
    if (request.empty()) return {UniqueFd(), 0};
    EXPECT_TRUE(fromGuest(Op::response, 5000, request[0].h.srcPort));
    EXPECT_EQ(readNow(c.get()), HybridVsock::okLine(request[0].h.srcPort));
    return {std::move(c), request[0].h.srcPort};
  }

  TempDir dir;
  // Stands in for the epoll set: descriptor to wanted events. Reporting 0 events removes the
  // entry, so an empty map means that the table watches nothing.
  std::map<int, uint32_t> watched;
  std::vector<std::string> log;
  std::string fault;
  UniqueFd listener;
  // The table's clock. It stands still unless a test moves it, which makes deadlines exact to the
  // millisecond.
  VsockConnections::Clock::time_point now{};
  // Declared last so that it is built after, and destroyed before, the members its callbacks use:
  // log, watched and now.
  VsockConnections conns{dir.path(), kGuestCid, [this](const std::string& line) { log.push_back(line); },
                         [this](int fd, uint32_t events) {
                           if (events)
                             watched[fd] = events;
                           else
                             watched.erase(fd);
                         },
                         [this] { return now; }};
};

TEST_F(VsockConnectionsTest, HostConnectIsAnsweredOkOnlyAfterTheGuestResponds) {
  // The line and the first data arrive in one write, so the table has to split them at the newline
  // and hold the rest until the guest has answered.
  UniqueFd c = client("CONNECT 5000\nsaid early");
  std::vector<Packet> request = toGuest();
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(request[0].op(), Op::request);
  EXPECT_EQ(request[0].h.dstPort, 5000u);
  EXPECT_EQ(request[0].h.bufAlloc, VsockConnections::kBufAlloc);
  EXPECT_EQ(readNow(c.get()), "") << "no answer before the guest's";

  ASSERT_TRUE(fromGuest(Op::response, 5000, request[0].h.srcPort));
  EXPECT_EQ(readNow(c.get()), "OK " + std::to_string(request[0].h.srcPort) + "\n");
  std::vector<Packet> data = toGuest();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].op(), Op::rw);
  EXPECT_EQ(data[0].payload, "said early") << "bytes after the CONNECT line belong to the connection";
  EXPECT_TRUE(log.empty());
}

TEST_F(VsockConnectionsTest, HostConnectRefusedByTheGuestClosesTheClient) {
  UniqueFd c = client("CONNECT 5001\n");
  std::vector<Packet> request = toGuest();
  ASSERT_EQ(request.size(), 1u);
  ASSERT_TRUE(fromGuest(Op::rst, 5001, request[0].h.srcPort));
  // The whole text must be the end mark: a refused client sees its socket close without an OK line
  // before it.
  EXPECT_EQ(readNow(c.get()), "<eof>");
  EXPECT_EQ(conns.connectionCount(), 0u);
  EXPECT_TRUE(toGuest().empty()) << "a reset is not answered";
}

TEST_F(VsockConnectionsTest, MalformedConnectLinesAreClosedWithoutAsking) {
  // The 80 digits carry no newline, so they must be turned away without waiting for the line to
  // end. The last port, 99999999999, does not fit in the 32 bits of a port, whose largest value is
  // 4294967295.
  for (const std::string& line :
       std::vector<std::string>{"CONNECT\n", "CONNECT x\n", "HELLO 5000\n", "connect 5000\n",
                                std::string(80, '7'), "CONNECT 99999999999\n"}) {
    UniqueFd c = client(line);
    EXPECT_TRUE(toGuest().empty()) << line;
    EXPECT_EQ(readNow(c.get()), "<eof>") << line;
  }
  EXPECT_TRUE(watched.empty());
}

TEST_F(VsockConnectionsTest, ClientLeavingBeforeItsLineIsForgotten) {
  // The line is unfinished, so no port is known yet and there is nothing to tell the guest.
  UniqueFd c = client("CONN");
  c.reset();
  EXPECT_TRUE(toGuest().empty());
  EXPECT_TRUE(watched.empty());
}

TEST_F(VsockConnectionsTest, ClientGivingUpBeforeTheAnswerIsForgotten) {
  UniqueFd asked = client("CONNECT 5000\n");
  std::vector<Packet> request = toGuest();
  ASSERT_EQ(request.size(), 1u);
  // The request has already been taken by the guest, so it holds state for this connection and
  // needs a reset.
  asked.reset();
  std::vector<Packet> after = toGuest();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].op(), Op::rst) << "the guest's side is told";
  EXPECT_EQ(after[0].h.srcPort, request[0].h.srcPort);

  UniqueFd unasked = client("CONNECT 5001\n");
  // Closed before any pump(), so the table finds the line and the hang-up together and no request
  // has gone out.
  unasked.reset();
  EXPECT_TRUE(toGuest().empty()) << "a request never sent needs no reset";
  EXPECT_EQ(conns.connectionCount(), 0u);
  EXPECT_TRUE(watched.empty());
}

TEST_F(VsockConnectionsTest, GuestConnectWithoutListenerIsReset) {
  ASSERT_TRUE(fromGuest(Op::request, 40000, 9101));
  std::vector<Packet> answer = toGuest();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].op(), Op::rst);
  EXPECT_EQ(answer[0].h.srcPort, 9101u);
  EXPECT_EQ(answer[0].h.dstPort, 40000u);
  EXPECT_EQ(conns.connectionCount(), 0u);
}

TEST_F(VsockConnectionsTest, GuestConnectReachesTheListenerAndDataFlowsBothWays) {
  UniqueFd host = guestConnection(40000);
  ASSERT_TRUE(host);
  // The next line reads without a pump() in between: fromGuest() writes to the Unix socket
  // straight away if it has room.
  ASSERT_TRUE(fromGuest(Op::rw, 40000, 9101, "open-url x"));
  EXPECT_EQ(readNow(host.get()), "open-url x");
  ASSERT_TRUE(writeAll(host.get(), "OK"));
  std::vector<Packet> back = toGuest();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].op(), Op::rw);
  EXPECT_EQ(back[0].payload, "OK");
}

TEST_F(VsockConnectionsTest, PacketsForUnknownConnectionsAreReset) {
  for (Op op : {Op::rw, Op::response, Op::shutdown, Op::creditUpdate, Op::creditRequest}) {
    ASSERT_TRUE(fromGuest(op, 40001, 7777, "x"));
    std::vector<Packet> answer = toGuest();
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].op(), Op::rst);
  }
}

TEST_F(VsockConnectionsTest, HostNeverSendsMoreThanTheGuestsCredit) {
  // The guest announces a buffer of 1000 bytes, while 5000 are waiting on the Unix side. At 300
  // bytes a packet, the 1000 need at least four packets.
  UniqueFd host = guestConnection(40000, 1000);
  ASSERT_TRUE(writeAll(host.get(), std::string(5000, 'z')));
  auto dataBytes = [](const std::vector<Packet>& packets) {
    size_t total = 0;
    for (const Packet& p : packets) total += p.op() == Op::rw ? p.payload.size() : 0;
    return total;
  };
  std::vector<Packet> sent = toGuest(300);
  EXPECT_EQ(dataBytes(sent), 1000u);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().op(), Op::creditRequest) << "out of credit, the host asks once";
  EXPECT_TRUE(toGuest().empty());

  // Credit is the buffer less what was sent and not yet forwarded: 1000 - (1000 - 600) = 600 bytes
  // more, 1600 sent in all.
  ASSERT_TRUE(fromGuest(Op::creditUpdate, 40000, 9101, {}, 0, 1000, 600));
  EXPECT_EQ(dataBytes(toGuest()), 600u);
  // With all 1600 bytes forwarded, the whole new buffer is free: 2000 - (1600 - 1600) = 2000. That
  // makes 3600 sent, and the last 1400 bytes stay behind for want of credit.
  ASSERT_TRUE(fromGuest(Op::creditUpdate, 40000, 9101, {}, 0, 2000, 1600));
  EXPECT_EQ(dataBytes(toGuest()), 2000u) << "a larger buffer gives more credit";
  EXPECT_EQ(dataBytes(toGuest()), 0u);
}

TEST_F(VsockConnectionsTest, CreditGoesBackToTheGuestAsTheHostForwards) {
  UniqueFd host = guestConnection(40000);
  const std::string chunk(16 * 1024, 'q');
  // Three chunks make 48 KiB and stay below the point where an update is sent; the fourth brings
  // the count to 64 KiB and triggers it.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fromGuest(Op::rw, 40000, 9101, chunk));
  EXPECT_TRUE(toGuest().empty()) << "48 KiB forwarded is not yet worth an update";
  ASSERT_TRUE(fromGuest(Op::rw, 40000, 9101, chunk));
  std::vector<Packet> update = toGuest();
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0].op(), Op::creditUpdate);
  // Bytes count as forwarded once they are written to the Unix socket. The host reads them only at
  // the end of this step, after the update was made.
  EXPECT_EQ(update[0].h.fwdCnt, 64u * 1024);
  EXPECT_EQ(update[0].h.bufAlloc, VsockConnections::kBufAlloc);
  EXPECT_EQ(readNow(host.get()).size(), 64u * 1024);

  ASSERT_TRUE(fromGuest(Op::rw, 40000, 9101, "tail"));
  // Four bytes alone would not bring an update, but a request is answered at once. The count runs
  // on from the start of the connection: 65536 + 4 = 65540.
  ASSERT_TRUE(fromGuest(Op::creditRequest, 40000, 9101));
  std::vector<Packet> answer = toGuest();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].op(), Op::creditUpdate);
  EXPECT_EQ(answer[0].h.fwdCnt, 64u * 1024 + 4);
}

TEST_F(VsockConnectionsTest, GuestOverrunningItsCreditIsResetWithOneLogLine) {
  UniqueFd host = guestConnection(40000);
  const std::string chunk(64 * 1024, 'o');
  // Nothing is read on the Unix side and no update reaches the guest: 256 KiB is all it may send.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(fromGuest(Op::rw, 40000, 9101, chunk));
  // One byte past the 262144 allowed. The call still succeeds, because an overrun costs the guest
  // this connection and not the whole device.
  ASSERT_TRUE(fromGuest(Op::rw, 40000, 9101, "1"));
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(conns.connectionCount(), 0u);
  bool reset = false;
  for (const Packet& p : toGuest()) reset |= p.op() == Op::rst;
  EXPECT_TRUE(reset);
}

struct ShutdownCase {
  const char* name;
  bool unixFirst;  // the Unix side ends its sending first, else the guest
  // What the guest's shutdown packet says: sending alone leaves the host free to reply, while
  // sending and receiving together end both directions.
  uint32_t guestFlags;
};

class VsockShutdown : public VsockConnectionsTest, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(VsockShutdown, EachDirectionEndsOnItsOwnAndTheConnectionCloses) {
  UniqueFd host = guestConnection(40000);
  const ShutdownCase& c = GetParam();
  if (c.unixFirst) {
    ::shutdown(host.get(), SHUT_WR);
    std::vector<Packet> end = toGuest();
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].op(), Op::shutdown);
    EXPECT_EQ(end[0].h.flags, vsock::kShutdownSend);
    // The Unix side has ended its sending, yet it can still receive, so guest data must get
    // through until the guest's own shutdown.
    ASSERT_TRUE(fromGuest(Op::rw, 40000, 9101, "still flowing"));
    EXPECT_EQ(readNow(host.get()), "still flowing") << "the other direction stays open";
    ASSERT_TRUE(fromGuest(Op::shutdown, 40000, 9101, {}, c.guestFlags));
    EXPECT_EQ(readNow(host.get()), "<eof>");
    std::vector<Packet> last = toGuest();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].op(), Op::rst) << "both directions done";
  } else {
    ASSERT_TRUE(fromGuest(Op::rw, 40000, 9101, "last words"));
    ASSERT_TRUE(fromGuest(Op::shutdown, 40000, 9101, {}, c.guestFlags));
    EXPECT_EQ(readNow(host.get()), "last words<eof>");
    // The guest will neither send nor receive, so the reset follows without the host closing its
    // end.
    if (c.guestFlags & vsock::kShutdownReceive) {
      std::vector<Packet> last = toGuest();
      ASSERT_EQ(last.size(), 1u);
      EXPECT_EQ(last[0].op(), Op::rst);
    } else {
      // The guest still receives, so the reply must arrive before the end does. The order is data,
      // then shutdown, then reset; any other order would lose bytes or end the connection early.
      ASSERT_TRUE(writeAll(host.get(), "reply"));
      host.reset();
      std::vector<Packet> rest = toGuest();
      ASSERT_EQ(rest.size(), 3u);
      EXPECT_EQ(rest[0].payload, "reply");
      EXPECT_EQ(rest[1].op(), Op::shutdown);
      EXPECT_EQ(rest[2].op(), Op::rst);
    }
  }
  EXPECT_EQ(conns.connectionCount(), 0u);
  EXPECT_TRUE(watched.count(listener.get()) == 0 && watched.empty());
}

INSTANTIATE_TEST_SUITE_P(
    VsockConnections, VsockShutdown,
    ::testing::Values(ShutdownCase{"GuestStopsSending", false, vsock::kShutdownSend},
                      ShutdownCase{"GuestCloses", false, vsock::kShutdownSend | vsock::kShutdownReceive},
                      ShutdownCase{"UnixStopsSendingThenGuest", true, vsock::kShutdownSend}),
    [](const auto& info) { return std::string(info.param.name); });

// The guest closes with bytes still on their way to a Unix side that has stopped reading: the
// connection is kept only while the host may still take them.
TEST_F(VsockConnectionsTest, AClosedConnectionTheHostDoesNotDrainIsResetAfterTwoSeconds) {
  for (bool hostReads : {true, false}) {
    SCOPED_TRACE(hostReads ? "the host reads" : "the host never reads");
    UniqueFd host = guestConnection(40000);
    // More than a Unix socket holds, within the guest's credit.
    const std::string chunk(4096, 'x');
    // 64 chunks of 4096 bytes are 262144, exactly the guest's credit, so a reset seen later cannot
    // come from an overrun.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(fromGuest(Op::rw, 40000, 9101, chunk));
    ASSERT_TRUE(fromGuest(Op::shutdown, 40000, 9101, {}, vsock::kShutdownSend | vsock::kShutdownReceive));
    const auto closedAt = now;
    // Each call also pumps and drains what waits for the guest, so calling it is what moves the
    // held bytes on once the socket has room.
    auto resets = [&] {
      size_t n = 0;
      for (const Packet& p : toGuest()) n += p.op() == Op::rst && p.h.dstPort == 40000;
      return n;
    };
    EXPECT_EQ(resets(), 0u) << "bytes are still on their way";
    EXPECT_EQ(conns.nextDeadline(), closedAt + std::chrono::seconds(2));
    // One millisecond short of the deadline, expire() must leave the connection alone.
    now += std::chrono::milliseconds(1999);
    conns.expire();
    EXPECT_EQ(resets(), 0u);
    ASSERT_EQ(conns.connectionCount(), 1u);

    std::string got;
    if (hostReads) {
      size_t reset = 0;
      // Reading frees room in the socket, and resets() then lets the table write more into it, so
      // the two must alternate. The cap of 100 turns a stall into a failure, not a hang.
      for (int round = 0; round < 100 && !reset; ++round) {
        got += readNow(host.get());
        reset = resets();
      }
      // The last round may have written bytes and closed the socket after the read above, so one
      // more read collects them with the end mark.
      got += readNow(host.get());
      EXPECT_EQ(reset, 1u);
      EXPECT_EQ(got, std::string(64 * 4096, 'x') + "<eof>") << "every byte reached the host";
      EXPECT_TRUE(log.empty());
    } else {
      // Now exactly 2000 ms after the close: the deadline itself already counts as expired.
      now += std::chrono::milliseconds(1);
      conns.expire();
      EXPECT_EQ(resets(), 1u);
      got = readNow(host.get());
      // Fewer than all 262144 bytes arrive, even with the end mark counted in, which shows that
      // the rest was dropped.
      EXPECT_LT(got.size(), 64u * 4096u);
      EXPECT_EQ(got.substr(got.size() - 5), "<eof>");
      ASSERT_EQ(log.size(), 1u);
      EXPECT_NE(log[0].find("reset"), std::string::npos) << log[0];
    }
    EXPECT_EQ(conns.connectionCount(), 0u);
    EXPECT_EQ(conns.nextDeadline(), std::nullopt);
    EXPECT_TRUE(watched.count(listener.get()) == 0 && watched.empty());
    log.clear();
  }
}

TEST_F(VsockConnectionsTest, HostConnectionCarriesDataBothWays) {
  // The table picks the host port for a client's connection, so the guest has to address its
  // packets to the one returned here.
  auto [c, port] = hostConnection();
  ASSERT_TRUE(c);
  ASSERT_TRUE(fromGuest(Op::rw, 5000, port, "hello host"));
  EXPECT_EQ(readNow(c.get()), "hello host");
  ASSERT_TRUE(writeAll(c.get(), "hello guest"));
  std::vector<Packet> sent = toGuest();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, "hello guest");
  EXPECT_EQ(sent[0].h.dstPort, 5000u);
}

TEST_F(VsockConnectionsTest, AFloodOfPacketsTheGuestDoesNotDrainIsAFault) {
  bool flooded = false;
  // Each packet uses a new guest port without a connection, so each leaves a reset waiting.
  // Nothing is taken out in between, and by one packet past the limit the call has to fail.
  for (size_t i = 0; i <= VsockConnections::kMaxPendingResets && !flooded; ++i)
    flooded = !fromGuest(Op::rw, 40000 + static_cast<uint32_t>(i), 7777, "x");
  EXPECT_TRUE(flooded);
  EXPECT_NE(fault.find("floods"), std::string::npos);
}

TEST_F(VsockConnectionsTest, ClearDropsEveryConnectionAndClient) {
  UniqueFd host = guestConnection(40000);
  auto [c, port] = hostConnection();
  // The third kind of state: a client whose line has no newline yet, next to one connection opened
  // by the guest and one by the host.
  UniqueFd waiting = client("CONNECT 1");
  // Drained for its pump(), which lets the table read the unfinished line before it is cleared.
  toGuest();
  conns.clear();
  EXPECT_EQ(readNow(host.get()), "<eof>");
  EXPECT_EQ(readNow(c.get()), "<eof>");
  EXPECT_EQ(readNow(waiting.get()), "<eof>");
  EXPECT_TRUE(watched.empty());
  EXPECT_EQ(conns.connectionCount(), 0u);
}

// Many connections, few with bytes for the guest: only those wait for receive buffers, each once,
// and they take turns packet by packet.
TEST_F(VsockConnectionsTest, OnlyConnectionsWithWorkAreQueuedAndTheyTakeTurns) {
  std::vector<UniqueFd> hosts;
  for (uint32_t i = 0; i < 200; ++i) hosts.push_back(guestConnection(40000 + i));
  ASSERT_TRUE(toGuest().empty());
  EXPECT_EQ(conns.queuedCount(), 0u) << "idle connections wait for nothing";

  const std::vector<uint32_t> busy = {3, 77, 150, 199};
  for (uint32_t i : busy) ASSERT_TRUE(writeAll(hosts[i].get(), std::string(8 * 1024, 'b')));
  pump();
  EXPECT_EQ(conns.queuedCount(), busy.size());
  // Both new bytes and a credit packet reach a connection that is already queued; either could
  // queue it again.
  ASSERT_TRUE(writeAll(hosts[77].get(), std::string(8 * 1024, 'c')));
  ASSERT_TRUE(fromGuest(Op::creditUpdate, 40077, 9101));
  pump();
  EXPECT_EQ(conns.queuedCount(), busy.size()) << "more work does not queue a connection twice";

  // 1 KiB receive buffers: 16 packets for port 77, 8 for the others, in turns.
  std::vector<uint32_t> order;
  std::map<uint32_t, size_t> bytes;
  // Packets are taken directly, without toGuest(), so that no pump() changes the queue between
  // turns.
  while (std::optional<std::vector<uint8_t>> raw = conns.nextForGuest(1024)) {
    const vsock::Header h = *vsock::parseHeader(*raw);
    ASSERT_EQ(static_cast<Op>(h.op), Op::rw);
    order.push_back(h.dstPort - 40000);
    bytes[h.dstPort - 40000] += h.len;
  }
  ASSERT_GE(order.size(), 32u);
  for (size_t round = 0; round < 8; ++round) {
    // With four busy connections, round 0 covers packets 0 to 3, round 1 packets 4 to 7, and so on
    // up to 31. Each slice is sorted because the order within a turn does not matter, just that
    // everyone appears once.
    std::vector<uint32_t> turn(order.begin() + static_cast<std::ptrdiff_t>(round * busy.size()),
                               order.begin() + static_cast<std::ptrdiff_t>((round + 1) * busy.size()));
    std::sort(turn.begin(), turn.end());
    EXPECT_EQ(turn, busy) << "round " << round << ": every busy connection once";
  }
  EXPECT_EQ(bytes.size(), busy.size()) << "only connections with bytes were served";
  EXPECT_EQ(bytes[77], 16u * 1024);
  for (uint32_t i : {3u, 150u, 199u}) EXPECT_EQ(bytes[i], 8u * 1024) << i;
  EXPECT_EQ(conns.queuedCount(), 0u);
  EXPECT_FALSE(conns.hasPacketForGuest());
}

// A socket that becomes readable while others stream joins the back of the queue and is served
// within one turn of the others.
TEST_F(VsockConnectionsTest, ALateConnectionIsServedWithinOneTurn) {
  std::vector<UniqueFd> hosts;
  for (uint32_t i = 0; i < 3; ++i) hosts.push_back(guestConnection(40000 + i));
  // 64 KiB at 512 bytes a packet is 128 packets for each stream, so neither runs dry while the
  // late one waits.
  for (uint32_t i = 0; i < 2; ++i) ASSERT_TRUE(writeAll(hosts[i].get(), std::string(64 * 1024, 's')));
  pump();
  // An odd number stops between the two streams' turns, so the late one joins in the middle of a
  // round.
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(conns.nextForGuest(512));
  ASSERT_TRUE(writeAll(hosts[2].get(), "late"));
  pump();
  std::vector<uint32_t> next;
  for (int i = 0; i < 3; ++i) next.push_back(vsock::parseHeader(*conns.nextForGuest(512))->dstPort);
  EXPECT_NE(std::find(next.begin(), next.end(), 40002u), next.end()) << "the late one starved";
}

// A queued connection that goes away leaves the queue, and nothing of it reaches the guest but
// its reset.
TEST_F(VsockConnectionsTest, AConnectionThatGoesAwayLeavesTheQueue) {
  struct Case {
    const char* name;
    std::function<void(uint32_t guestPort)> end;
    // How many resets the guest must get for the ended connection: none when it sent the reset
    // itself or the device was cleared.
    size_t resets;
  };
  const Case cases[] = {
      {"the guest resets it", [this](uint32_t port) { fromGuest(Op::rst, port, 9101); }, 0},
      {"the guest sends past its credit",
       [this](uint32_t port) {
         // Four chunks use up the 256 KiB of credit and the fifth overruns it; it makes one reset.
         for (int i = 0; i < 5; ++i) fromGuest(Op::rw, port, 9101, std::string(64 * 1024, 'o'));
       },
       1},
      {"the device is cleared", [this](uint32_t) { conns.clear(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd gone = guestConnection(41000);
    UniqueFd stays = guestConnection(41001);
    ASSERT_TRUE(writeAll(gone.get(), "never sent"));
    ASSERT_TRUE(writeAll(stays.get(), "sent"));
    pump();
    ASSERT_EQ(conns.queuedCount(), 2u);
    c.end(41000);
    // One connection is left after the first two cases and none after clear(), so the packets
    // expected below are 0 + 1, 1 + 1 and 0 + 0.
    const size_t left = conns.connectionCount();
    EXPECT_EQ(conns.queuedCount(), left);
    std::vector<Packet> sent = toGuest();
    size_t resets = 0;
    for (const Packet& p : sent) {
      EXPECT_FALSE(p.op() == Op::rw && p.h.dstPort == 41000) << "bytes of a connection gone";
      resets += p.op() == Op::rst && p.h.dstPort == 41000;
    }
    EXPECT_EQ(resets, c.resets);
    EXPECT_EQ(sent.size(), c.resets + left) << "the other connection's bytes, if it is still there";
    // Ports 41000 and 41001 are used again by the next case, so the connection that stayed has to
    // go first.
    conns.clear();
    log.clear();
  }

  UniqueFd asked = client("CONNECT 5000\n");
  pump();
  ASSERT_EQ(conns.queuedCount(), 1u) << "its request waits";
  asked.reset();
  pump();
  EXPECT_EQ(conns.queuedCount(), 0u);
  EXPECT_TRUE(toGuest().empty()) << "a request never sent needs no reset";
}

TEST_F(VsockConnectionsTest, PacketsNotFromTheGuestsAddressAreIgnored) {
  vsock::Header h;
  // Any address but the guest's own, which is 3. The packet is dropped without a reset and without
  // a fault, though a request to 9101 from the guest itself would be answered.
  h.srcCid = 7;
  h.dstCid = vsock::kHostCid;
  h.op = static_cast<uint16_t>(Op::request);
  h.dstPort = 9101;
  ASSERT_TRUE(conns.fromGuest(h, {}).ok());
  EXPECT_TRUE(toGuest().empty());
}

}  // namespace
}  // namespace tavrin::test
