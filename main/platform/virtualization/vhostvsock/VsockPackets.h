#pragma once
// The virtio-vsock packet header as it travels in the virtqueues (little endian, 44 bytes),
// and the few constants of the stream protocol.
// Any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tavrin::vsock {

constexpr size_t kHeaderSize = 44;
// The host's own address; the guest's comes from the device configuration.
constexpr uint64_t kHostCid = 2;
// The largest payload one packet carries, as the guest driver sends and expects it.
constexpr uint32_t kMaxPayload = 64 * 1024;

constexpr uint16_t kTypeStream = 1;

enum class Op : uint16_t {
  invalid = 0,
  request = 1,
  response = 2,
  rst = 3,
  shutdown = 4,
  rw = 5,
  creditUpdate = 6,
  creditRequest = 7,
};

// SHUTDOWN flags: the sender will receive no more / send no more.
constexpr uint32_t kShutdownReceive = 1;
constexpr uint32_t kShutdownSend = 2;

struct Header {
  uint64_t srcCid = 0;
  uint64_t dstCid = 0;
  uint32_t srcPort = 0;
  uint32_t dstPort = 0;
  uint32_t len = 0;
  uint16_t type = kTypeStream;
  uint16_t op = 0;
  uint32_t flags = 0;
  uint32_t bufAlloc = 0;
  uint32_t fwdCnt = 0;
  bool operator==(const Header&) const = default;
};

// The header at the start of bytes; absent when fewer than kHeaderSize bytes are given.
std::optional<Header> parseHeader(std::span<const uint8_t> bytes);
std::array<uint8_t, kHeaderSize> encodeHeader(const Header& header);

}  // namespace tavrin::vsock
