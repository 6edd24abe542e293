/*
 * Converts the packet header between its 44 wire bytes and Header. Both functions spell out the
 * same offsets, so a field moved in one must move in the other.
 */
#include "platform/virtualization/vhostvsock/VsockPackets.h"

#include "platform/virtualization/vhostvsock/LittleEndian.h"

namespace tavrin::vsock {

std::optional<Header> parseHeader(std::span<const uint8_t> bytes) {
  // Longer input is accepted and the bytes past the header are ignored. Values are not checked: op
  // comes back as a raw number that may match no Op.
  if (bytes.size() < kHeaderSize) return std::nullopt;
  const uint8_t* p = bytes.data();
  Header h;
  h.srcCid = loadLittle<uint64_t>(p);
  h.dstCid = loadLittle<uint64_t>(p + 8);
  h.srcPort = loadLittle<uint32_t>(p + 16);
  h.dstPort = loadLittle<uint32_t>(p + 20);
  h.len = loadLittle<uint32_t>(p + 24);
  h.type = loadLittle<uint16_t>(p + 28);
  h.op = loadLittle<uint16_t>(p + 30);
  h.flags = loadLittle<uint32_t>(p + 32);
  h.bufAlloc = loadLittle<uint32_t>(p + 36);
  h.fwdCnt = loadLittle<uint32_t>(p + 40);
  return h;
}

std::array<uint8_t, kHeaderSize> encodeHeader(const Header& h) {
  std::array<uint8_t, kHeaderSize> out{};
  uint8_t* p = out.data();
  storeLittle(p, h.srcCid);
  storeLittle(p + 8, h.dstCid);
  storeLittle(p + 16, h.srcPort);
  storeLittle(p + 20, h.dstPort);
  storeLittle(p + 24, h.len);
  storeLittle(p + 28, h.type);
  storeLittle(p + 30, h.op);
  storeLittle(p + 32, h.flags);
  storeLittle(p + 36, h.bufAlloc);
  storeLittle(p + 40, h.fwdCnt);
  return out;
}

}  // namespace tavrin::vsock
