/*
 * Turns bytes on a vhost-user socket into messages and replies back into bytes. readMessage()
 * takes the header and the passed descriptors together, has parseHeader() check the header, and
 * only then reads the payload it announces. Decoding that payload is a separate step for the
 * caller: decodeBody() picks the Body alternative by request code. The encoders lay out
 * little-endian reply payloads, and sendReply() puts a header before one and writes both as a
 * single buffer. Nothing is kept between calls.
 */
#include "platform/virtualization/vhostvsock/VhostUserMessages.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/UniqueFd.h"
#include "platform/virtualization/vhostvsock/LittleEndian.h"

namespace tavrin::vhost {

std::optional<Header> parseHeader(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  Header h{loadLittle<uint32_t>(bytes.data()), loadLittle<uint32_t>(bytes.data() + 4),
           loadLittle<uint32_t>(bytes.data() + 8)};
  // Only the two version bits are compared, so flags 0x9 (version 1, reply wanted) pass and 0x2
  // does not. The size bound has to hold before readMessage() allocates h.size bytes.
  if ((h.flags & kVersionMask) != kVersion || h.size > kMaxPayload) return std::nullopt;
  return h;
}

// The lengths tested are minimums: bytes past what a request needs are ignored.
std::optional<Body> decodeBody(uint32_t request, std::span<const uint8_t> payload) {
  const uint8_t* p = payload.data();
  const size_t n = payload.size();
  switch (static_cast<Request>(request)) {
    case Request::getFeatures:
    case Request::setOwner:
    case Request::resetOwner:
    case Request::getProtocolFeatures:
    case Request::getQueueNum:
    case Request::resetDevice:
      return Body{NoBody{}};
    case Request::setFeatures:
    case Request::setProtocolFeatures:
    case Request::setVringKick:
    case Request::setVringCall:
    case Request::setVringErr:
    case Request::setLogBase:
      if (n < 8) return std::nullopt;
      return Body{loadLittle<uint64_t>(p)};
    case Request::setVringNum:
    case Request::setVringBase:
    case Request::getVringBase:
    case Request::setVringEnable:
      if (n < 8) return std::nullopt;
      return Body{VringState{loadLittle<uint32_t>(p), loadLittle<uint32_t>(p + 4)}};
    case Request::setVringAddr:
      if (n < 40) return std::nullopt;
      return Body{VringAddr{loadLittle<uint32_t>(p), loadLittle<uint32_t>(p + 4), loadLittle<uint64_t>(p + 8),
                            loadLittle<uint64_t>(p + 16), loadLittle<uint64_t>(p + 24),
                            loadLittle<uint64_t>(p + 32)}};
    case Request::setMemTable: {
      if (n < 8) return std::nullopt;
      const uint32_t count = loadLittle<uint32_t>(p);
      // Two regions need 8 + 32 * 2 = 72 bytes. The count is bounded before the table is filled,
      // and size_t keeps the product from wrapping in 32 bits.
      if (count == 0 || count > kMaxRegions || n < 8 + 32 * size_t{count}) return std::nullopt;
      MemoryTable table;
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* r = p + 8 + 32 * size_t{i};
        table.push_back({loadLittle<uint64_t>(r), loadLittle<uint64_t>(r + 8), loadLittle<uint64_t>(r + 16),
                         loadLittle<uint64_t>(r + 24)});
      }
      return Body{std::move(table)};
    }
    case Request::getConfig:
    case Request::setConfig: {
      if (n < 12) return std::nullopt;
      ConfigAccess c{loadLittle<uint32_t>(p), loadLittle<uint32_t>(p + 4), loadLittle<uint32_t>(p + 8), {}};
      // The size is tested first so that the subtraction cannot wrap. Offset 250 with size 10
      // fails, as 250 > 256 - 10; adding offset and size instead could overflow for a huge offset
      // and pass.
      if (c.size > kMaxConfigSize || c.offset > kMaxConfigSize - c.size || n < 12 + size_t{c.size})
        return std::nullopt;
      c.data.assign(p + 12, p + 12 + c.size);
      return Body{std::move(c)};
    }
    case Request::setLogFd:
      break;
  }
  return std::nullopt;
}

std::vector<uint8_t> encodeHeader(const Header& h) {
  std::vector<uint8_t> out(kHeaderSize);
  storeLittle(out.data(), h.request);
  storeLittle(out.data() + 4, h.flags);
  storeLittle(out.data() + 8, h.size);
  return out;
}

std::vector<uint8_t> encodeU64(uint64_t value) {
  std::vector<uint8_t> out(8);
  storeLittle(out.data(), value);
  return out;
}

std::vector<uint8_t> encodeVringState(const VringState& state) {
  std::vector<uint8_t> out(8);
  storeLittle(out.data(), state.index);
  storeLittle(out.data() + 4, state.num);
  return out;
}

std::vector<uint8_t> encodeConfig(const ConfigAccess& c) {
  std::vector<uint8_t> out(12 + c.data.size());
  storeLittle(out.data(), c.offset);
  // The size field comes from the data itself, so it agrees with the bytes that follow whatever
  // c.size holds.
  storeLittle(out.data() + 4, static_cast<uint32_t>(c.data.size()));
  storeLittle(out.data() + 8, c.flags);
  std::copy(c.data.begin(), c.data.end(), out.begin() + 12);
  return out;
}

namespace {

// Reads exactly size bytes; false at end of stream or on an error.
bool readVhostBytes(int fd, uint8_t* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the stream, which in the middle of a message counts as a failure like any
    // other.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Result<std::optional<Message>> readMessage(int fd) {
  uint8_t head[kHeaderSize];
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  // Only the header is asked for, so the payload stays in the socket until its size has been
  // checked.
  iovec iov{head, sizeof head};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  // An end before the first header byte is an ordinary disconnect; one after it is reported as a
  // message cut short.
  if (n == 0) return std::optional<Message>();
  if (n < 0) {
    return Status::error(std::string("read failed: ") + std::strerror(errno));
  }
  Message m;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts the aligned control header too: 12 bytes left after CMSG_LEN(0) are three
    // 4-byte descriptors.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int passed;
      std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      // Each descriptor gets an owner before any later check can return, so a refused message does
      // not leak it.
      m.fds.emplace_back(passed);
    }
  }
  // The kernel sets this when descriptors did not fit the control buffer; the message would then
  // lack some of them.
  if (msg.msg_flags & MSG_CTRUNC) {
    return Status::error("too many descriptors in one message");
  }
  // A stream may deliver part of the header: after 5 bytes, the other 7 are read in behind them.
  if (static_cast<size_t>(n) < kHeaderSize &&
      !readVhostBytes(fd, head + n, kHeaderSize - static_cast<size_t>(n))) {
    return Status::error("message cut short");
  }
  std::optional<Header> header = parseHeader(head);
  if (!header) {
    return Status::error("malformed message header");
  }
  m.header = *header;
  m.payload.resize(header->size);
  if (header->size > 0 && !readVhostBytes(fd, m.payload.data(), header->size)) {
    return Status::error("message cut short");
  }
  return m;
}

bool sendReply(int fd, uint32_t request, std::span<const uint8_t> payload) {
  std::vector<uint8_t> bytes =
      encodeHeader({request, kVersion | kFlagReply, static_cast<uint32_t>(payload.size())});
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return writeAll(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tavrin::vhost
