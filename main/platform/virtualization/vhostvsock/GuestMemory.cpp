/*
 * Maps the shared memory regions and translates two kinds of address into them. map() checks the
 * whole table, so the later lookups can rely on regions that are not empty, do not wrap and do not
 * overlap in guest addresses. fromUser() gives a direct pointer and therefore needs a single
 * region, while contains(), read() and write() walk from region to region through regionAt().
 */
#include "platform/virtualization/vhostvsock/GuestMemory.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavrin {

Result<std::unique_ptr<GuestMemory>> GuestMemory::map(const std::vector<vhost::MemoryRegion>& regions,
                                                      std::vector<UniqueFd>& fds) {
  if (fds.size() < regions.size()) {
    return Status::error("memory table without a descriptor for each region");
  }
  // Owned from the start, so an error return further down unmaps the regions mapped so far.
  std::unique_ptr<GuestMemory> memory(new GuestMemory());
  for (size_t i = 0; i < regions.size(); ++i) {
    const vhost::MemoryRegion& r = regions[i];
    uint64_t length = 0, guestEnd = 0, userEnd = 0;
    // The three sums are checked once here, which lets later code add sizes to addresses without
    // wrapping. length covers the file from offset 0 to the region's end: size 0x1000 at
    // mmapOffset 0x2000 maps 0x3000 bytes, and data() skips the first 0x2000.
    if (r.size == 0 || __builtin_add_overflow(r.size, r.mmapOffset, &length) ||
        __builtin_add_overflow(r.guestAddr, r.size, &guestEnd) ||
        __builtin_add_overflow(r.userAddr, r.size, &userEnd)) {
      return Status::error("memory region " + std::to_string(i) + " is empty or wraps around");
    }
    for (const Mapped& other : memory->mapped_) {
      const vhost::MemoryRegion& o = other.region;
      // The ranges are half open, so neighbours are allowed: a region starting at 0x1000 does not
      // overlap one covering 0 to 0xfff.
      if (r.guestAddr < o.guestAddr + o.size && o.guestAddr < guestEnd) {
        return Status::error("memory regions overlap");
      }
    }
    struct stat st {};
    if (::fstat(fds[i].get(), &st) != 0 || static_cast<uint64_t>(st.st_size) < length) {
      // A mapping past the end of its file faults on first touch.
      return Status::error("memory region " + std::to_string(i) + " lies beyond its file");
    }
    void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fds[i].get(), 0);
    if (base == MAP_FAILED) {
      return Status::error("cannot map memory region " + std::to_string(i) + ": " + std::strerror(errno));
    }
    memory->mapped_.push_back({r, static_cast<uint8_t*>(base), length});
  }
  return memory;
}

GuestMemory::~GuestMemory() {
  for (const Mapped& m : mapped_) ::munmap(m.base, m.length);
}

uint8_t* GuestMemory::fromUser(uint64_t address, uint64_t size) const {
  for (const Mapped& m : mapped_) {
    const vhost::MemoryRegion& r = m.region;
    // Compares by subtraction, because address + size could wrap. An empty range exactly at the
    // region's end passes.
    if (address >= r.userAddr && address - r.userAddr <= r.size && size <= r.size - (address - r.userAddr))
      return m.data() + (address - r.userAddr);
  }
  return nullptr;
}

const GuestMemory::Mapped* GuestMemory::regionAt(uint64_t guestAddress) const {
  for (const Mapped& m : mapped_) {
    // The end is excluded, so an address on a boundary belongs to the region that starts there,
    // and the one found has at least one byte left.
    if (guestAddress >= m.region.guestAddr && guestAddress - m.region.guestAddr < m.region.size) return &m;
  }
  return nullptr;
}

// Steps through adjoining regions until the range is used up or a gap is met. Each step is at
// least one byte, so the loop ends. A size of zero is true for any address.
bool GuestMemory::contains(uint64_t address, uint64_t size) const {
  while (size > 0) {
    const Mapped* m = regionAt(address);
    if (!m) return false;
    const uint64_t room = m->region.size - (address - m->region.guestAddr);
    const uint64_t step = size < room ? size : room;
    address += step;
    size -= step;
  }
  return true;
}

bool GuestMemory::read(uint64_t address, void* out, size_t size) const {
  // Checking the whole range first means a failure copies nothing, and regionAt() cannot return
  // null in the loop.
  if (!contains(address, size)) return false;
  auto* to = static_cast<uint8_t*>(out);
  while (size > 0) {
    const Mapped* m = regionAt(address);
    const uint64_t offset = address - m->region.guestAddr;
    // Stops at the region's end. With regions meeting at 0x1000, reading 0x20 bytes at 0xff0
    // copies 0x10 from the first and 0x10 from the second.
    const size_t step = static_cast<size_t>(std::min<uint64_t>(size, m->region.size - offset));
    std::memcpy(to, m->data() + offset, step);
    to += step;
    address += step;
    size -= step;
  }
  return true;
}

// The mirror of read(): the range is checked whole, then copied piece by piece, as guest-adjacent
// regions need not be adjacent in this process.
bool GuestMemory::write(uint64_t address, const void* in, size_t size) const {
  if (!contains(address, size)) return false;
  auto* from = static_cast<const uint8_t*>(in);
  while (size > 0) {
    const Mapped* m = regionAt(address);
    const uint64_t offset = address - m->region.guestAddr;
    const size_t step = static_cast<size_t>(std::min<uint64_t>(size, m->region.size - offset));
    std::memcpy(m->data() + offset, from, step);
    from += step;
    address += step;
    size -= step;
  }
  return true;
}

}  // namespace tavrin
