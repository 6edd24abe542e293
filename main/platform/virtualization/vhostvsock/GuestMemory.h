#pragma once
// The guest's memory as QEMU shares it: regions of memfd descriptors mapped into this process.
// Every access is translated with bounds checks, so nothing outside a mapped region is read or
// written whatever address the guest or QEMU gives.
// The device's thread only (the loop it is served on).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/Status.h"
#include "base/UniqueFd.h"
#include "platform/virtualization/vhostvsock/VhostUserMessages.h"

namespace tavrin {

class GuestMemory {
 public:
  // Maps each region from the descriptor at the same position. Fails when a descriptor is
  // missing, a region is empty, overlaps another, or lies beyond its file.
  static Result<std::unique_ptr<GuestMemory>> map(const std::vector<vhost::MemoryRegion>& regions,
                                                  std::vector<UniqueFd>& fds);
  ~GuestMemory();
  GuestMemory(const GuestMemory&) = delete;
  GuestMemory& operator=(const GuestMemory&) = delete;

  // The host address of [address, address + size) in QEMU's address space, when one region
  // holds all of it; else nullptr.
  uint8_t* fromUser(uint64_t address, uint64_t size) const;
  // Whether [address, address + size) of guest-physical memory is mapped (regions that adjoin
  // in guest-physical addresses together hold a range).
  bool contains(uint64_t address, uint64_t size) const;
  // Copies between guest-physical memory and this process; false, touching nothing, when the
  // range is not wholly mapped.
  bool read(uint64_t address, void* out, size_t size) const;
  bool write(uint64_t address, const void* in, size_t size) const;

 private:
  struct Mapped {
    vhost::MemoryRegion region;
    uint8_t* base = nullptr;  // the mapping, from file offset 0
    size_t length = 0;
    uint8_t* data() const { return base + region.mmapOffset; }
  };
  GuestMemory() = default;
  const Mapped* regionAt(uint64_t guestAddress) const;

  std::vector<Mapped> mapped_;
};

}  // namespace tavrin
