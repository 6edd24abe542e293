#pragma once
// The vhost-user messages the device backend receives from QEMU and answers: a 12-byte
// header (request, flags, payload size), a payload, and descriptors passed with SCM_RIGHTS.
// Decoding is pure, so a fuzzer drives the same code the backend runs.
// Any thread: decoding is pure.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/Status.h"
#include "base/UniqueFd.h"

namespace tavrin::vhost {

enum class Request : uint32_t {
  getFeatures = 1,
  setFeatures = 2,
  setOwner = 3,
  resetOwner = 4,
  setMemTable = 5,
  setLogBase = 6,
  setLogFd = 7,
  setVringNum = 8,
  setVringAddr = 9,
  setVringBase = 10,
  getVringBase = 11,
  setVringKick = 12,
  setVringCall = 13,
  setVringErr = 14,
  getProtocolFeatures = 15,
  setProtocolFeatures = 16,
  getQueueNum = 17,
  setVringEnable = 18,
  getConfig = 24,
  setConfig = 25,
  resetDevice = 34,
};

constexpr uint32_t kVersion = 0x1;
constexpr uint32_t kVersionMask = 0x3;
constexpr uint32_t kFlagReply = 1u << 2;
constexpr uint32_t kFlagNeedReply = 1u << 3;

constexpr size_t kHeaderSize = 12;
// Larger than any message this backend accepts (the memory table is 264 bytes).
constexpr uint32_t kMaxPayload = 4096;
constexpr size_t kMaxRegions = 8;
constexpr size_t kMaxFds = 8;
constexpr uint32_t kMaxConfigSize = 256;

// Device feature bits.
constexpr uint64_t kFeatureIndirectDesc = 1ull << 28;
constexpr uint64_t kFeatureEventIdx = 1ull << 29;
constexpr uint64_t kFeatureProtocolFeatures = 1ull << 30;
constexpr uint64_t kFeatureVersion1 = 1ull << 32;
// Protocol feature bits.
constexpr uint64_t kProtocolMq = 1ull << 0;
constexpr uint64_t kProtocolReplyAck = 1ull << 3;
constexpr uint64_t kProtocolConfig = 1ull << 9;

// The vring index travels in the low byte of a KICK/CALL/ERR payload; this bit says no descriptor came.
constexpr uint64_t kVringIndexMask = 0xff;
constexpr uint64_t kVringNoFd = 1ull << 8;

struct Header {
  uint32_t request = 0;
  uint32_t flags = 0;
  uint32_t size = 0;
};

struct MemoryRegion {
  uint64_t guestAddr = 0;
  uint64_t size = 0;
  uint64_t userAddr = 0;
  uint64_t mmapOffset = 0;
};

struct VringState {
  uint32_t index = 0;
  uint32_t num = 0;
};

struct VringAddr {
  uint32_t index = 0;
  uint32_t flags = 0;
  uint64_t desc = 0;
  uint64_t used = 0;
  uint64_t avail = 0;
  uint64_t log = 0;
};

struct ConfigAccess {
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
  std::vector<uint8_t> data;
};

struct NoBody {};
using MemoryTable = std::vector<MemoryRegion>;
// What each request carries, decoded; a u64 for features, vring KICK/CALL/ERR and the like.
using Body = std::variant<NoBody, uint64_t, VringState, VringAddr, MemoryTable, ConfigAccess>;

struct Message {
  Header header;
  std::vector<uint8_t> payload;
  std::vector<UniqueFd> fds;
};

// The header at the start of bytes; absent when short, of another version, or announcing a
// payload larger than kMaxPayload.
std::optional<Header> parseHeader(std::span<const uint8_t> bytes);
// The body of a request this backend knows; absent when the payload does not fit the request
// (too short, too many regions, a config access out of bounds) or the request is unknown.
std::optional<Body> decodeBody(uint32_t request, std::span<const uint8_t> payload);

std::vector<uint8_t> encodeHeader(const Header& header);
std::vector<uint8_t> encodeU64(uint64_t value);
std::vector<uint8_t> encodeVringState(const VringState& state);
std::vector<uint8_t> encodeConfig(const ConfigAccess& config);

// Reads one whole message from a connected vhost-user socket, with the descriptors that came
// with it; none at the end of the stream; fails on a broken message, saying why.
Result<std::optional<Message>> readMessage(int fd);
// Sends the reply to `request`: its request code, the reply flag, the payload.
bool sendReply(int fd, uint32_t request, std::span<const uint8_t> payload);

}  // namespace tavrin::vhost
