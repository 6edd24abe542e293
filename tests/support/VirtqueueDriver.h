#pragma once
// The guest's side of virtqueues, for tests: guest memory in a memfd and a driver that lays
// out descriptor chains and reads back what the device used.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/UniqueFd.h"
#include "platform/virtualization/vhostvsock/GuestMemory.h"
#include "platform/virtualization/vhostvsock/VhostUserMessages.h"

namespace tavrin::test {

// One region of guest memory: guest-physical addresses from guestBase, QEMU's addresses from userBase.
class TestGuestMemory {
 public:
  explicit TestGuestMemory(size_t size, uint64_t guestBase = 0x100000, uint64_t userBase = 0x7f0000000000);
  ~TestGuestMemory();
  vhost::MemoryRegion region() const { return {guestBase_, size_, userBase_, 0}; }
  UniqueFd dupFd() const;
  // The device's view of it, mapped from the same memfd.
  std::unique_ptr<GuestMemory> map() const;
  uint8_t* at(uint64_t guestAddress) const { return base_ + (guestAddress - guestBase_); }
  uint64_t toUser(uint64_t guestAddress) const { return guestAddress - guestBase_ + userBase_; }
  // A fresh stretch of guest memory for buffers.
  uint64_t allocate(size_t size);
  uint64_t guestBase() const { return guestBase_; }
  uint64_t size() const { return size_; }

 private:
  UniqueFd fd_;
  uint8_t* base_;
  uint64_t size_, guestBase_, userBase_;
  uint64_t next_;
};

class VirtqueueDriver {
 public:
  struct Buffer {
    uint64_t address;
    uint32_t length;
    bool writable;
  };
  // A queue of `size` entries placed in fresh memory, its indexes starting at `start`.
  VirtqueueDriver(TestGuestMemory& memory, uint16_t size, uint16_t start = 0);
  uint16_t size() const { return size_; }
  uint64_t descUser() const { return memory_.toUser(desc_); }
  uint64_t availUser() const { return memory_.toUser(avail_); }
  uint64_t usedUser() const { return memory_.toUser(used_); }

  // Lays out the chain in free descriptors and makes it available; its head.
  uint16_t offer(const std::vector<Buffer>& chain);
  // A raw descriptor and a raw available entry, for malformed chains.
  void writeDescriptor(uint16_t index, uint64_t address, uint32_t length, uint16_t flags, uint16_t next);
  void publish(uint16_t head);
  void setAvailIndex(uint16_t index);
  void setAvailFlags(uint16_t flags);

  uint16_t usedIndex() const;
  // The used element for the n-th use since the start: head and length written.
  std::pair<uint32_t, uint32_t> used(uint16_t n) const;
  // A buffer of `size` bytes with `bytes` at its start.
  uint64_t buffer(size_t size, const std::string& bytes = {});

 private:
  TestGuestMemory& memory_;
  uint16_t size_;
  uint64_t desc_, avail_, used_;
  uint16_t nextDesc_ = 0;
  uint16_t availIndex_;
};

}  // namespace tavrin::test
