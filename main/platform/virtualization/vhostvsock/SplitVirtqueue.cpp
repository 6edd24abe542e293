/*
 * Serves the device side of a split virtqueue that lives in guest memory. create() checks the
 * layout and resolves the three ring parts to host pointers; pop() then takes the next available
 * head and walks its descriptors into a Chain, whose buffers readAll() and writeAll() copy.
 * pushUsed() hands the chain back, and wantsInterrupt() afterwards tells whether the driver should
 * be signalled. Indexes run freely through 16 bits and are reduced by the queue size only to find
 * a slot. The guest can write the rings at any moment, so values are copied out before they are
 * checked.
 */
#include "platform/virtualization/vhostvsock/SplitVirtqueue.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "platform/virtualization/vhostvsock/LittleEndian.h"

namespace tavrin {

namespace {

// The first three are bits of a descriptor's flags; the last is a bit of the available ring's
// flags word.
constexpr uint16_t kDescNext = 1;
constexpr uint16_t kDescWrite = 2;
constexpr uint16_t kDescIndirect = 4;
constexpr uint16_t kAvailNoInterrupt = 1;

// The ring words are shared with a running guest: read each once, through a volatile access.
uint16_t loadShared16(const uint8_t* p) {
  // One 16-bit access, so both bytes come from the same store. It needs an even address, which the
  // alignment checks in create() and the even offsets used here provide.
  uint16_t raw = *reinterpret_cast<const volatile uint16_t*>(p);
  return loadLittle<uint16_t>(reinterpret_cast<const uint8_t*>(&raw));
}

// The bytes are put in order locally and stored as one word, so the guest cannot see half an
// index.
void storeShared16(uint8_t* p, uint16_t value) {
  uint8_t bytes[2];
  storeLittle<uint16_t>(bytes, value);
  uint16_t raw;
  __builtin_memcpy(&raw, bytes, 2);
  *reinterpret_cast<volatile uint16_t*>(p) = raw;
}

// Orders this side's accesses to the rings against the guest's. ThreadSanitizer warns that it
// does not model fences; the guest is another process, which it cannot see anyway.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
inline void ringFence(std::memory_order order) {
  std::atomic_thread_fence(order);
}
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic pop
#endif

}  // namespace

Result<SplitVirtqueue> SplitVirtqueue::create(const GuestMemory& memory, uint32_t size, uint64_t descUser,
                                              uint64_t availUser, uint64_t usedUser, uint16_t nextAvail,
                                              Features features) {
  // For a power of two, size & (size - 1) is zero: 256 & 255 is 0, but 300 & 299 is 296. It also
  // keeps slots consecutive when an index wraps from 65535 to 0, since the size divides 65536. The
  // limit lets the size fit in 16 bits.
  if (size == 0 || size > 32768 || (size & (size - 1)) != 0) {
    return Status::error("queue size " + std::to_string(size) + " is not a power of two up to 32768");
  }
  if (descUser % 16 || availUser % 2 || usedUser % 4) {
    return Status::error("queue parts are misaligned");
  }
  // Each part must lie within one region, as it is used through a plain pointer. The 6 is a 4-byte
  // header plus a 2-byte event word after the entries; a queue of 256 needs 4096, 518 and 2054
  // bytes.
  uint8_t* desc = memory.fromUser(descUser, 16ull * size);
  uint8_t* avail = memory.fromUser(availUser, 6ull + 2ull * size);
  uint8_t* used = memory.fromUser(usedUser, 6ull + 8ull * size);
  if (!desc || !avail || !used) {
    return Status::error("queue lies outside guest memory");
  }
  return SplitVirtqueue(memory, static_cast<uint16_t>(size), desc, avail, used, nextAvail, features);
}

// Keeps a pointer to the memory and pointers into its mappings, so the GuestMemory must outlive
// the queue. Interrupt accounting starts from the used index found in the ring.
SplitVirtqueue::SplitVirtqueue(const GuestMemory& memory, uint16_t size, uint8_t* desc, uint8_t* avail,
                               uint8_t* used, uint16_t nextAvail, Features features)
    : memory_(&memory),
      size_(size),
      desc_(desc),
      avail_(avail),
      used_(used),
      nextAvail_(nextAvail),
      features_(features),
      signalledUsed_(loadShared16(used + 2)) {}

uint16_t SplitVirtqueue::usedIndex() const {
  return loadShared16(used_ + 2);
}

uint16_t SplitVirtqueue::availIndex() const {
  uint16_t index = loadShared16(avail_ + 2);
  // The ring entries below the index are read after it.
  ringFence(std::memory_order_acquire);
  return index;
}

Result<SplitVirtqueue::Pop> SplitVirtqueue::pop(Chain& chain) {
  auto head = availableHead();
  if (!head) return head.status();
  if (!*head) return Pop::empty;
  chain = Chain{};
  chain.head = **head;
  if (Status walked = walkChain(chain); !walked) return walked;
  // Advanced only after the whole chain was accepted; an error leaves the queue's position on the
  // faulty entry.
  ++nextAvail_;
  return Pop::chain;
}

Result<std::optional<uint16_t>> SplitVirtqueue::availableHead() {
  uint16_t index = availIndex();
  if (index == nextAvail_) {
    if (!features_.eventIndex) return std::optional<uint16_t>();
    // Asks for a kick at the next entry, then looks again: one made meanwhile sent no kick.
    storeShared16(used_ + 4 + 8 * size_, nextAvail_);
    // A full fence is needed: acquire or release alone would let the load below overtake the store
    // above, and a kick could be missed.
    ringFence(std::memory_order_seq_cst);
    index = availIndex();
    if (index == nextAvail_) return std::optional<uint16_t>();
  }
  // The distance is taken modulo 65536, so wrapping is harmless: index 2 with nextAvail_ 65534
  // means 4 waiting entries. More than the queue holds cannot be genuine.
  if (static_cast<uint16_t>(index - nextAvail_) > size_) {
    return Status::error("available index " + std::to_string(index) + " runs more than the queue ahead");
  }
  return std::optional<uint16_t>(loadShared16(avail_ + 4 + 2 * (nextAvail_ % size_)));
}

Status SplitVirtqueue::walkChain(Chain& chain) const {
  uint16_t at = chain.head;
  // Set once the chain has moved into an indirect table: its address and entry count.
  std::optional<uint64_t> table;
  uint32_t tableSize = size_;
  // No chain is longer than the queue, however its descriptors are laid out.
  for (uint32_t count = 0;;) {
    // The index comes from the guest, as the head or as a next field, so it is checked on every
    // turn before it is used to address a table.
    if (at >= tableSize) {
      return Status::error("descriptor index " + std::to_string(at) + " is outside the table of " +
                           std::to_string(tableSize));
    }
    // With a queue of 256 the count runs from 0 to 255, and a 257th descriptor in the same table
    // is refused, which ends a loop.
    if (count >= size_) {
      return Status::error("descriptor chain loops or is longer than the queue");
    }
    auto descriptor = loadDescriptor(table, at);
    if (!descriptor) return descriptor.status();
    if (descriptor->flags & kDescIndirect) {
      if (Status entered = checkIndirect(*descriptor, table.has_value()); !entered) return entered;
      // Continues at entry 0 of the indirect table; 64 bytes make a tableSize of 4.
      // checkIndirect() refuses a second table, so restarting the count happens at most once and
      // the walk stays bounded.
      table = descriptor->address;
      tableSize = descriptor->length / 16;
      at = 0;
      count = 0;
      continue;
    }
    if (Status added = addBuffer(chain, *descriptor); !added) return added;
    if (!(descriptor->flags & kDescNext)) return Status::OK();
    at = descriptor->next;
    ++count;
  }
}

Result<SplitVirtqueue::Descriptor> SplitVirtqueue::loadDescriptor(std::optional<uint64_t> table,
                                                                  uint16_t at) const {
  uint8_t entry[16];
  if (table) {
    if (!memory_->read(*table + 16ull * at, entry, sizeof entry)) {
      return Status::error("indirect table left guest memory");
    }
  } else {
    // Copied out once, so the checks and the later use see the same values even if the guest
    // rewrites the descriptor meanwhile.
    for (int i = 0; i < 16; ++i) entry[i] = reinterpret_cast<volatile uint8_t*>(desc_ + 16 * at)[i];
  }
  return Descriptor{loadLittle<uint64_t>(entry), loadLittle<uint32_t>(entry + 8),
                    loadLittle<uint16_t>(entry + 12), loadLittle<uint16_t>(entry + 14)};
}

Status SplitVirtqueue::checkIndirect(const Descriptor& descriptor, bool inTable) const {
  if (!features_.indirect) {
    return Status::error("indirect descriptor, which was not negotiated");
  }
  // One level only, and an indirect descriptor must be the last of its table. Ordinary descriptors
  // may come before it.
  if (inTable || (descriptor.flags & kDescNext)) {
    return Status::error("indirect descriptor inside an indirect table or followed by another");
  }
  if (descriptor.length == 0 || descriptor.length % 16 != 0) {
    return Status::error("indirect table of " + std::to_string(descriptor.length) +
                         " bytes is not whole descriptors");
  }
  if (!memory_->contains(descriptor.address, descriptor.length)) {
    return Status::error("indirect table lies outside guest memory");
  }
  return Status::OK();
}

Status SplitVirtqueue::addBuffer(Chain& chain, const Descriptor& descriptor) const {
  const uint64_t address = descriptor.address;
  const uint32_t length = descriptor.length;
  // An empty buffer passes here whatever its address, since contains() accepts a size of zero.
  if (!memory_->contains(address, length)) {
    return Status::error("buffer at " + std::to_string(address) + " of " + std::to_string(length) +
                         " bytes lies outside guest memory");
  }
  if (descriptor.flags & kDescWrite) {
    chain.writable.push_back({address, length});
    chain.writableBytes += length;
    return Status::OK();
  }
  // Readable buffers must all come before writable ones, which lets the chain be kept as two
  // separate lists without losing its order.
  if (!chain.writable.empty()) {
    return Status::error("readable buffer after a writable one");
  }
  chain.readable.push_back({address, length});
  chain.readableBytes += length;
  return Status::OK();
}

void SplitVirtqueue::pushUsed(uint16_t head, uint32_t written) {
  const uint16_t index = loadShared16(used_ + 2);
  // With 256 slots, index 257 lands in slot 1, 12 bytes into the used ring. The index itself is
  // not reduced and wraps by the 16-bit cast below.
  uint8_t* element = used_ + 4 + 8 * (index % size_);
  storeLittle<uint32_t>(element, head);
  storeLittle<uint32_t>(element + 4, written);
  // The element is visible before the index that publishes it.
  ringFence(std::memory_order_release);
  storeShared16(used_ + 2, static_cast<uint16_t>(index + 1));
}

bool SplitVirtqueue::wantsInterrupt() {
  // The used index stored by pushUsed() must be visible before the driver's wish is read;
  // otherwise both sides could miss each other's change and the interrupt be lost.
  ringFence(std::memory_order_seq_cst);
  if (!features_.eventIndex) return !(loadShared16(avail_) & kAvailNoInterrupt);
  // The driver asked for one once the used index passes used_event.
  const uint16_t now = usedIndex();
  const uint16_t before = signalledUsed_;
  signalledUsed_ = now;
  const uint16_t event = loadShared16(avail_ + 4 + 2 * size_);
  // True when event lies among the entries added since the last call, modulo 65536. From before 10
  // to now 13, event 11 gives 1 < 3, true; event 13 gives 65535 < 3, false. As signalledUsed_
  // moves on each call, asking again without a new entry gives false.
  return static_cast<uint16_t>(now - event - 1) < static_cast<uint16_t>(now - before);
}

std::optional<std::vector<uint8_t>> SplitVirtqueue::readAll(const Chain& chain, size_t limit) const {
  std::vector<uint8_t> out;
  for (const Buffer& b : chain.readable) {
    // Takes at most limit bytes and drops the rest: buffers of 100 and 50 with a limit of 120 give
    // 100 and then 20. The break below keeps the subtraction from going under zero.
    const size_t take = std::min<size_t>(b.length, limit - out.size());
    const size_t at = out.size();
    out.resize(at + take);
    if (!memory_->read(b.address, out.data() + at, take)) return std::nullopt;
    if (out.size() == limit) break;
  }
  return out;
}

bool SplitVirtqueue::writeAll(const Chain& chain, std::span<const uint8_t> bytes) const {
  // Tested before copying, so a chain that is too small is left untouched. Spare room is allowed,
  // and the bytes beyond the data are not written.
  if (bytes.size() > chain.writableBytes) return false;
  size_t done = 0;
  for (const Buffer& b : chain.writable) {
    if (done == bytes.size()) break;
    const size_t put = std::min<size_t>(b.length, bytes.size() - done);
    if (!memory_->write(b.address, bytes.data() + done, put)) return false;
    done += put;
  }
  return true;
}

}  // namespace tavrin
