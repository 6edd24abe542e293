#pragma once
// A split virtqueue in the guest's memory, seen from the device: descriptor chains taken from
// the available ring, returned through the used ring. Indexes run free and wrap at 65536. A
// chain that leaves the table, loops, or points outside guest memory is a fault, never a read
// outside the mapping.
// The device's thread only (the loop it is served on).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/virtualization/vhostvsock/GuestMemory.h"

namespace tavrin {

// What the driver and the device agreed on.
struct VirtqueueFeatures {
  // The driver's used_event and the device's avail_event stand in for the flags.
  bool eventIndex = false;
  // A descriptor may point at a table of descriptors that holds the whole chain.
  bool indirect = false;
};

class SplitVirtqueue {
 public:
  struct Buffer {
    uint64_t address = 0;
    uint32_t length = 0;
  };
  struct Chain {
    uint16_t head = 0;
    std::vector<Buffer> readable;  // device reads these (driver to device)
    std::vector<Buffer> writable;  // then writes these
    uint64_t readableBytes = 0;
    uint64_t writableBytes = 0;
  };
  enum class Pop { chain, empty };
  using Features = VirtqueueFeatures;

  // The queue of `size` entries (a power of two up to 32768) whose parts lie at these addresses
  // in QEMU's address space. Fails when a part is not wholly in guest memory.
  static Result<SplitVirtqueue> create(const GuestMemory& memory, uint32_t size, uint64_t descUser,
                                       uint64_t availUser, uint64_t usedUser, uint16_t nextAvail,
                                       Features features = {});

  // The next chain the driver made available, or none; fails, saying why, when it is malformed.
  Result<Pop> pop(Chain& chain);
  // Gives back the chain just popped, to be popped again later.
  void unpop() { --nextAvail_; }
  void pushUsed(uint16_t head, uint32_t written);
  // Whether the driver wants an interrupt for the buffers used since the last time this was asked.
  bool wantsInterrupt();
  uint16_t nextAvail() const { return nextAvail_; }

  // The readable bytes of the chain, in order, at most `limit`; absent when guest memory
  // cannot be read there.
  std::optional<std::vector<uint8_t>> readAll(const Chain& chain, size_t limit) const;
  // Writes bytes across the writable buffers in order; false when they do not fit.
  bool writeAll(const Chain& chain, std::span<const uint8_t> bytes) const;

 private:
  SplitVirtqueue(const GuestMemory& memory, uint16_t size, uint8_t* desc, uint8_t* avail, uint8_t* used,
                 uint16_t nextAvail, Features features);
  // One descriptor as the driver wrote it.
  struct Descriptor {
    uint64_t address;
    uint32_t length;
    uint16_t flags;
    uint16_t next;
  };
  uint16_t availIndex() const;
  // The head of the next available chain (asking for a kick when there is none and the event
  // index was agreed), or none; fails when the driver's index runs ahead of the queue.
  Result<std::optional<uint16_t>> availableHead();
  // Follows the chain from chain.head, through at most one indirect table, into its buffers.
  Status walkChain(Chain& chain) const;
  // Entry at of the indirect table when given, else of the queue's table; at lies inside it.
  Result<Descriptor> loadDescriptor(std::optional<uint64_t> table, uint16_t at) const;
  // Whether the chain may move into the table this descriptor points at.
  Status checkIndirect(const Descriptor& descriptor, bool inTable) const;
  // The descriptor's buffer, readable ones before writable ones.
  Status addBuffer(Chain& chain, const Descriptor& descriptor) const;
  uint16_t usedIndex() const;

  const GuestMemory* memory_;
  uint16_t size_;
  uint8_t* desc_;
  uint8_t* avail_;
  uint8_t* used_;
  uint16_t nextAvail_;
  Features features_;
  uint16_t signalledUsed_;
};

}  // namespace tavrin
