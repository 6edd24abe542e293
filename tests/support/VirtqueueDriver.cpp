/*
 * Plays the guest's side of a split virtqueue in shared memory, so a test can feed buffers to a
 * device and read its answers. TestGuestMemory backs the guest with a memfd that can be mapped a
 * second time; VirtqueueDriver takes its descriptor table and two rings from it. offer writes
 * descriptors and publishes their head, and usedIndex and used read what came back.
 */
#include "support/VirtqueueDriver.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace tavrin::test {

TestGuestMemory::TestGuestMemory(size_t size, uint64_t guestBase, uint64_t userBase)
    : fd_(::memfd_create("test-guest", MFD_CLOEXEC)),
      size_(size),
      guestBase_(guestBase),
      userBase_(userBase),
      next_(guestBase) {
  if (!fd_ || ::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) throw std::runtime_error("memfd");
  // Shared, so writes made here show in mappings made from copies of the descriptor.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
  if (p == MAP_FAILED) throw std::runtime_error("mmap");
  base_ = static_cast<uint8_t*>(p);
}

TestGuestMemory::~TestGuestMemory() {
  ::munmap(base_, size_);
}

UniqueFd TestGuestMemory::dupFd() const {
  return UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
}

std::unique_ptr<GuestMemory> TestGuestMemory::map() const {
  std::vector<UniqueFd> fds;
  fds.push_back(dupFd());
  auto memory = GuestMemory::map({region()}, fds);
  if (!memory) throw std::runtime_error(memory.message());
  return std::move(*memory);
}

uint64_t TestGuestMemory::allocate(size_t size) {
  const uint64_t at = next_;
  // Rounds up to 16, so 20 bytes take 32, which keeps later blocks aligned when guestBase is.
  // Nothing is ever given back.
  next_ += (size + 15) / 16 * 16;
  if (next_ > guestBase_ + size_) throw std::runtime_error("test guest memory exhausted");
  return at;
}

VirtqueueDriver::VirtqueueDriver(TestGuestMemory& memory, uint16_t size, uint16_t start)
    : memory_(memory), size_(size), availIndex_(start) {
  desc_ = memory.allocate(16u * size);
  avail_ = memory.allocate(6u + 2u * size);
  used_ = memory.allocate(6u + 8u * size);
  // Both indexes begin at start, so the queue reads as empty; a start near 65535 brings the wrap
  // to 0 early.
  setAvailIndex(start);
  std::memcpy(memory_.at(used_) + 2, &start, 2);
}

void VirtqueueDriver::writeDescriptor(uint16_t index, uint64_t address, uint32_t length, uint16_t flags,
                                      uint16_t next) {
  uint8_t* d = memory_.at(desc_ + 16u * index);
  std::memcpy(d, &address, 8);
  std::memcpy(d + 8, &length, 4);
  std::memcpy(d + 12, &flags, 2);
  std::memcpy(d + 14, &next, 2);
}

uint16_t VirtqueueDriver::offer(const std::vector<Buffer>& chain) {
  const uint16_t head = nextDesc_;
  for (size_t i = 0; i < chain.size(); ++i) {
    const uint16_t index = nextDesc_;
    // Descriptors are reused in a circle without a check, so a test must not have more than size_
    // of them outstanding.
    nextDesc_ = static_cast<uint16_t>((nextDesc_ + 1) % size_);
    const bool last = i + 1 == chain.size();
    // Flag 1 links to the next descriptor and 2 lets the device write: a read-only buffer followed
    // by a writable one gets 1, then 2.
    writeDescriptor(index, chain[i].address, chain[i].length,
                    static_cast<uint16_t>((last ? 0 : 1) | (chain[i].writable ? 2 : 0)),
                    last ? 0 : nextDesc_);
  }
  publish(head);
  return head;
}

void VirtqueueDriver::publish(uint16_t head) {
  // The slot is filled before the index moves, and the release store makes it and the descriptors
  // visible to whoever sees the new index. With size 8 and index 65535 the slot is 7 and the index
  // wraps to 0.
  std::memcpy(memory_.at(avail_ + 4 + 2u * (availIndex_ % size_)), &head, 2);
  setAvailIndex(static_cast<uint16_t>(availIndex_ + 1));
}

void VirtqueueDriver::setAvailIndex(uint16_t index) {
  availIndex_ = index;
  __atomic_store_n(reinterpret_cast<uint16_t*>(memory_.at(avail_ + 2)), index, __ATOMIC_RELEASE);
}

void VirtqueueDriver::setAvailFlags(uint16_t flags) {
  std::memcpy(memory_.at(avail_), &flags, 2);
}

uint16_t VirtqueueDriver::usedIndex() const {
  // Acquire, so entries the device wrote before releasing this index can be read afterwards.
  return __atomic_load_n(reinterpret_cast<uint16_t*>(memory_.at(used_ + 2)), __ATOMIC_ACQUIRE);
}

std::pair<uint32_t, uint32_t> VirtqueueDriver::used(uint16_t n) const {
  uint32_t id, len;
  // n counts on like usedIndex and is reduced to a slot here; the entry holds an answer only once
  // the index has passed n.
  const uint8_t* e = memory_.at(used_ + 4 + 8u * (n % size_));
  std::memcpy(&id, e, 4);
  std::memcpy(&len, e + 4, 4);
  return {id, len};
}

uint64_t VirtqueueDriver::buffer(size_t size, const std::string& bytes) {
  const uint64_t at = memory_.allocate(size);
  // Longer text is cut to size; after shorter text the block keeps its earlier content, zero in a
  // fresh memfd.
  std::memcpy(memory_.at(at), bytes.data(), std::min(size, bytes.size()));
  return at;
}

}  // namespace tavrin::test
