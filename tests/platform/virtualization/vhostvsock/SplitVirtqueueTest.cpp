// Descriptor chains as a guest driver lays them out, in shared memory: chains of several
// buffers, indexes that wrap past 65535, and malformed chains that must fault without a read
// outside guest memory.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <functional>

#include "platform/virtualization/vhostvsock/LittleEndian.h"
#include "platform/virtualization/vhostvsock/SplitVirtqueue.h"
#include "support/VirtqueueDriver.h"

namespace tavrin::test {
namespace {

// Descriptor flag bits of the virtio ring: the next field is valid, the device may write the
// buffer, the buffer is itself a descriptor table. They combine by or.
constexpr uint16_t kNext = 1, kWrite = 2, kIndirect = 4;

// A pop's three outcomes, with a fault's reason in error.
enum class Popped { chain, empty, fault };
// Folds the queue's result into one value that a single EXPECT_EQ can compare. error is written
// only on a fault, so after the other outcomes it keeps whatever it held.
Popped pop(SplitVirtqueue& queue, SplitVirtqueue::Chain& chain, std::string& error) {
  auto popped = queue.pop(chain);
  if (!popped) {
    error = popped.message();
    return Popped::fault;
  }
  return *popped == SplitVirtqueue::Pop::chain ? Popped::chain : Popped::empty;
}

// Puts a driver and the queue under test on the same guest memory: the driver writes descriptors
// and the available ring, the queue answers in the used ring. The member order matters, since
// memory is mapped from guest and the queue is created over *memory; destruction runs the other
// way round.
struct SplitVirtqueueTest : ::testing::Test {
  // Replaces driver and queue together, so a test may call it again for a clean ring. Both sides
  // get the same start index, otherwise the queue would see entries that were never offered. In
  // features the first flag is the event index, the second indirect tables.
  void make(uint16_t size, uint16_t start = 0, SplitVirtqueue::Features features = {}) {
    driver = std::make_unique<VirtqueueDriver>(guest, size, start);
    auto made = SplitVirtqueue::create(*memory, size, driver->descUser(), driver->availUser(),
                                       driver->usedUser(), start, features);
    ASSERT_TRUE(made) << made.message();
    queue = std::move(*made);
  }
  // A descriptor table of the driver's own, in fresh guest memory; its address.
  uint64_t indirectTable(const std::vector<std::array<uint64_t, 4>>& entries) {
    // A descriptor takes 16 bytes, little endian: address at 0, length at 8, flags at 12, next at
    // 14. Each entry lists its four values in that order.
    const uint64_t table = driver->buffer(16 * entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      uint8_t* e = guest.at(table + 16 * i);
      storeLittle<uint64_t>(e, entries[i][0]);
      storeLittle<uint32_t>(e + 8, static_cast<uint32_t>(entries[i][1]));
      storeLittle<uint16_t>(e + 12, static_cast<uint16_t>(entries[i][2]));
      storeLittle<uint16_t>(e + 14, static_cast<uint16_t>(entries[i][3]));
    }
    return table;
  }
  TestGuestMemory guest{1 << 20};
  std::unique_ptr<GuestMemory> memory = guest.map();
  std::unique_ptr<VirtqueueDriver> driver;
  std::optional<SplitVirtqueue> queue;
};

TEST_F(SplitVirtqueueTest, ChainOfSeveralBuffersReadsInOrderAndWritesAcrossBuffers) {
  make(8);
  // The text is split inside a word, so buffers joined in the wrong order would show in
  // "header+pay".
  const uint64_t header = driver->buffer(4, "head");
  const uint64_t payload = driver->buffer(6, "er+pay");
  const uint64_t out1 = driver->buffer(3), out2 = driver->buffer(8);
  // The last value of each entry marks a buffer the device may write. Readable buffers come first,
  // as virtio demands; the reverse order is the ReadableAfterWritable case below.
  const uint16_t head =
      driver->offer({{header, 4, false}, {payload, 6, false}, {out1, 3, true}, {out2, 8, true}});

  SplitVirtqueue::Chain chain;
  std::string error;
  ASSERT_EQ(pop(*queue, chain, error), Popped::chain) << error;
  EXPECT_EQ(chain.head, head);
  // 4 + 6 bytes to read, and 3 + 8 to write below.
  EXPECT_EQ(chain.readableBytes, 10u);
  EXPECT_EQ(chain.writableBytes, 11u);
  auto bytes = queue->readAll(chain, 100);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "header+pay");
  EXPECT_EQ(queue->readAll(chain, 7)->size(), 7u) << "the limit cuts the read";

  const std::string reply = "0123456789";
  ASSERT_TRUE(
      queue->writeAll(chain, std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size())));
  // The ten bytes fill the three of out1, and the other seven go to out2, whose eighth byte is
  // left over.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(guest.at(out1)), 3), "012");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(guest.at(out2)), 7), "3456789");
  const std::string tooLong(12, 'x');
  // Twelve bytes do not fit the eleven writable ones, so the write is refused.
  EXPECT_FALSE(queue->writeAll(chain, std::span(reinterpret_cast<const uint8_t*>(tooLong.data()), 12)));

  // Reports the ten reply bytes as written, which the driver then finds beside the head in used
  // entry 0.
  queue->pushUsed(chain.head, 10);
  EXPECT_EQ(driver->usedIndex(), 1);
  EXPECT_EQ(driver->used(0), std::make_pair(uint32_t{head}, 10u));
  EXPECT_EQ(pop(*queue, chain, error), Popped::empty);
}

TEST_F(SplitVirtqueueTest, IndexesWrapPast65535) {
  // Starting at 65533, the fourth entry already has index 0. Ten entries through a ring of four
  // also use every slot more than once.
  make(4, 65533);
  std::string error;
  for (int i = 0; i < 10; ++i) {
    const uint64_t b = driver->buffer(1, std::string(1, static_cast<char>('a' + i)));
    const uint16_t head = driver->offer({{b, 1, false}});
    SplitVirtqueue::Chain chain;
    ASSERT_EQ(pop(*queue, chain, error), Popped::chain) << "at " << i << ": " << error;
    EXPECT_EQ(chain.head, head);
    EXPECT_EQ((*queue->readAll(chain, 1))[0], 'a' + i);
    // Giving the chain back before the next offer keeps at most one entry outstanding.
    queue->pushUsed(chain.head, 0);
  }
  // 65533 + 10 is 65543, which leaves 7 in 16 bits; both sides have to arrive there.
  EXPECT_EQ(queue->nextAvail(), static_cast<uint16_t>(65533 + 10));
  EXPECT_EQ(driver->usedIndex(), static_cast<uint16_t>(65533 + 10));
}

TEST_F(SplitVirtqueueTest, UnpoppedChainComesBack) {
  make(4);
  const uint16_t head = driver->offer({{driver->buffer(8), 8, true}});
  SplitVirtqueue::Chain chain;
  std::string error;
  ASSERT_EQ(pop(*queue, chain, error), Popped::chain);
  // Steps back over the entry just taken, so the next pop returns the same head without the driver
  // offering it again.
  queue->unpop();
  ASSERT_EQ(pop(*queue, chain, error), Popped::chain);
  EXPECT_EQ(chain.head, head);
}

TEST_F(SplitVirtqueueTest, InterruptsFollowTheDriversFlag) {
  make(4);
  // The event index is not negotiated here, so the driver's flag alone decides; 1 asks for no
  // interrupts.
  EXPECT_TRUE(queue->wantsInterrupt());
  driver->setAvailFlags(1);
  EXPECT_FALSE(queue->wantsInterrupt());
}

TEST_F(SplitVirtqueueTest, IndirectTableHoldsTheWholeChain) {
  make(8, 0, {false, true});
  const uint64_t header = driver->buffer(4, "head"), payload = driver->buffer(6, "er+pay");
  const uint64_t out = driver->buffer(8);
  // Listed out of order, linked by next.
  const uint64_t table = indirectTable({{header, 4, kNext, 2}, {out, 8, kWrite, 0}, {payload, 6, kNext, 1}});
  // Three entries of 16 bytes make 48. The table hangs on ring descriptor 5, and that number, not
  // an index inside the table, has to come back as the head.
  driver->writeDescriptor(5, table, 48, kIndirect, 0);
  driver->publish(5);
  SplitVirtqueue::Chain chain;
  std::string error;
  ASSERT_EQ(pop(*queue, chain, error), Popped::chain) << error;
  EXPECT_EQ(chain.head, 5);
  auto bytes = queue->readAll(chain, 100);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "header+pay");
  EXPECT_EQ(chain.writableBytes, 8u);
  ASSERT_EQ(chain.writable.size(), 1u);
  EXPECT_EQ(chain.writable[0].address, out);
}

TEST_F(SplitVirtqueueTest, MalformedIndirectTablesFault) {
  // Each layout is sound but for the one thing its name says, so a fault can be put down to that
  // rule.
  struct Case {
    const char* name;
    std::function<void(SplitVirtqueueTest&, uint64_t buffer)> layout;
  };
  const std::vector<Case> cases = {
      {"chained after the table",
       [](SplitVirtqueueTest& t, uint64_t b) {
         // Descriptor 1 would do as a buffer; what is refused is that the indirect descriptor goes
         // on to it.
         t.driver->writeDescriptor(0, t.indirectTable({{b, 8, 0, 0}}), 16, kIndirect | kNext, 1);
         t.driver->writeDescriptor(1, b, 8, 0, 0);
         t.driver->publish(0);
       }},
      {"a table inside a table",
       [](SplitVirtqueueTest& t, uint64_t b) {
         const uint64_t inner = t.indirectTable({{b, 8, 0, 0}});
         t.driver->writeDescriptor(0, t.indirectTable({{inner, 16, kIndirect, 0}}), 16, kIndirect, 0);
         t.driver->publish(0);
       }},
      {"not whole descriptors",
       [](SplitVirtqueueTest& t, uint64_t b) {
         // Two good entries lie in memory, but a length of 20 covers one and a quarter of them.
         t.driver->writeDescriptor(0, t.indirectTable({{b, 8, 0, 0}, {b, 8, 0, 0}}), 20, kIndirect, 0);
         t.driver->publish(0);
       }},
      {"empty",
       [](SplitVirtqueueTest& t, uint64_t b) {
         t.driver->writeDescriptor(0, b, 0, kIndirect, 0);
         t.driver->publish(0);
       }},
      {"outside memory",
       [](SplitVirtqueueTest& t, uint64_t) {
         // The table starts 16 bytes before the end of guest memory and claims 64, so 48 lie
         // outside.
         t.driver->writeDescriptor(0, t.guest.guestBase() + t.guest.size() - 16, 64, kIndirect, 0);
         t.driver->publish(0);
       }},
      {"next past the table",
       [](SplitVirtqueueTest& t, uint64_t b) {
         // Entry 1 names entry 2 as next, while a 32 byte table has only 0 and 1.
         t.driver->writeDescriptor(0, t.indirectTable({{b, 8, kNext, 1}, {b, 8, kNext, 2}}), 32, kIndirect,
                                   0);
         t.driver->publish(0);
       }},
      {"a loop in the table",
       [](SplitVirtqueueTest& t, uint64_t b) {
         // The two entries name each other, so a walk that did not count its steps would never
         // end.
         t.driver->writeDescriptor(0, t.indirectTable({{b, 8, kNext, 1}, {b, 8, kNext, 0}}), 32, kIndirect,
                                   0);
         t.driver->publish(0);
       }},
      {"longer than the queue",
       [](SplitVirtqueueTest& t, uint64_t b) {
         std::vector<std::array<uint64_t, 4>> entries;
         // Nine entries, the last without kNext, form a chain that ends properly. It is only one
         // longer than the queue of eight allows.
         for (uint64_t i = 0; i < 9; ++i) entries.push_back({b, 8, i < 8 ? kNext : 0u, i + 1});
         t.driver->writeDescriptor(0, t.indirectTable(entries), 16 * 9, kIndirect, 0);
         t.driver->publish(0);
       }},
  };
  for (const auto& c : cases) {
    // A new queue for each case keeps one fault from showing up in the next. Indirect tables are
    // switched on, so the refusal cannot come from the missing feature.
    make(8, 0, {false, true});
    c.layout(*this, driver->buffer(64));
    SplitVirtqueue::Chain chain;
    std::string error;
    EXPECT_EQ(pop(*queue, chain, error), Popped::fault) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST_F(SplitVirtqueueTest, WithEventIndexTheDriversIndexesDecideKicksAndInterrupts) {
  make(8, 0, {true, false});
  // used_event follows the available ring: 4 bytes of flags and index, then eight 2 byte entries,
  // so offset 20. avail_event follows the used ring, whose entries take 8 bytes, at offset 68.
  uint8_t* usedEvent = memory->fromUser(driver->availUser() + 4 + 2 * 8, 2);
  uint8_t* availEvent = memory->fromUser(driver->usedUser() + 4 + 8 * 8, 2);
  ASSERT_TRUE(usedEvent && availEvent);
  SplitVirtqueue::Chain chain;
  std::string error;
  // Each time the ring runs dry the device asks to be kicked at the next entry.
  storeLittle<uint16_t>(availEvent, 999);
  // The 999 stored before cannot pass for an answer, so reading 0 afterwards shows that the empty
  // pop wrote the index it waits for.
  EXPECT_EQ(pop(*queue, chain, error), Popped::empty);
  EXPECT_EQ(loadLittle<uint16_t>(availEvent), 0);
  for (int i = 0; i < 3; ++i) driver->offer({{driver->buffer(8), 8, false}});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pop(*queue, chain, error), Popped::chain) << error;
  EXPECT_EQ(pop(*queue, chain, error), Popped::empty);
  // Three entries were taken, so the next one to wait for has index 3.
  EXPECT_EQ(loadLittle<uint16_t>(availEvent), 3);

  // The driver wants an interrupt once the used index passes its used_event, whatever its flags.
  driver->setAvailFlags(1);
  storeLittle<uint16_t>(usedEvent, 1);
  queue->pushUsed(0, 0);
  EXPECT_FALSE(queue->wantsInterrupt()) << "used index 1 has not passed 1";
  queue->pushUsed(1, 0);
  EXPECT_TRUE(queue->wantsInterrupt()) << "used index 2 passed 1";
  queue->pushUsed(2, 0);
  // The used index went from 2 to 3, and passing event 1 means reaching 2, which had happened
  // before.
  EXPECT_FALSE(queue->wantsInterrupt()) << "the event was passed before the last interrupt";
  storeLittle<uint16_t>(usedEvent, 2);
  // Used index 3 has passed event 2, yet the answer is no. The check before already took note of
  // index 3 though it returned false, so asking has an effect: each answer covers only what was
  // used since the last question.
  EXPECT_FALSE(queue->wantsInterrupt()) << "nothing used since";
}

// One parameter of the MalformedChain suite. The name becomes part of the test's name, so it has
// to be unique and made of letters, digits or underscores.
struct BadChain {
  const char* name;
  // Lays out a malformed chain through the driver; the buffer is a valid address.
  std::function<void(VirtqueueDriver&, uint64_t buffer, uint64_t end)> layout;
};

// Takes make() and the driver from the fixture and adds only GetParam().
class MalformedChain : public SplitVirtqueueTest, public ::testing::WithParamInterface<BadChain> {};

TEST_P(MalformedChain, FaultsWithAReason) {
  // Made with default features, so indirect tables are off, which the IndirectNotNegotiated case
  // relies on.
  make(8);
  const uint64_t buffer = driver->buffer(64);
  // The last argument is the first address past guest memory, from which the cases derive
  // addresses that lie or run outside.
  GetParam().layout(*driver, buffer, guest.guestBase() + guest.size());
  SplitVirtqueue::Chain chain;
  std::string error;
  EXPECT_EQ(pop(*queue, chain, error), Popped::fault);
  EXPECT_FALSE(error.empty());
}

// Each case breaks one rule in a queue of eight. The first publishes head 8, while valid
// descriptors are 0 to 7.
INSTANTIATE_TEST_SUITE_P(SplitVirtqueue, MalformedChain,
                         ::testing::Values(BadChain{"HeadOutOfRange", [](VirtqueueDriver& d, uint64_t,
                                                                         uint64_t) { d.publish(8); }},
                                           BadChain{"NextOutOfRange",
                                                    [](VirtqueueDriver& d, uint64_t b, uint64_t) {
                                                      d.writeDescriptor(0, b, 8, kNext, 200);
                                                      d.publish(0);
                                                    }},
                                           BadChain{"Loop",
                                                    [](VirtqueueDriver& d, uint64_t b, uint64_t) {
                                                      d.writeDescriptor(0, b, 8, kNext, 1);
                                                      d.writeDescriptor(1, b, 8, kNext, 0);
                                                      d.publish(0);
                                                    }},
                                           BadChain{"SelfLoop",
                                                    [](VirtqueueDriver& d, uint64_t b, uint64_t) {
                                                      d.writeDescriptor(3, b, 8, kNext, 3);
                                                      d.publish(3);
                                                    }},
                                           BadChain{"AddressOutsideMemory",
                                                    [](VirtqueueDriver& d, uint64_t, uint64_t end) {
                                                      d.writeDescriptor(0, end + 4096, 8, 0, 0);
                                                      d.publish(0);
                                                    }},
                                           BadChain{"AddressBelowMemory",
                                                    [](VirtqueueDriver& d, uint64_t, uint64_t) {
                                                      d.writeDescriptor(0, 0x1000, 8, 0, 0);
                                                      d.publish(0);
                                                    }},
                                           BadChain{"LengthRunsPastTheEnd",
                                                    [](VirtqueueDriver& d, uint64_t, uint64_t end) {
                                                      // Begins inside memory but runs 48 bytes past its
                                                      // end, so checking the start address alone would not
                                                      // catch it.
                                                      d.writeDescriptor(0, end - 16, 64, 0, 0);
                                                      d.publish(0);
                                                    }},
                                           BadChain{"AddressWrapsAround",
                                                    [](VirtqueueDriver& d, uint64_t, uint64_t) {
                                                      // Address plus length overflows 64 bits and comes
                                                      // out as 59, a small number that a plain comparison
                                                      // of the sum with the end would let through.
                                                      d.writeDescriptor(0, ~uint64_t{0} - 4, 64, 0, 0);
                                                      d.publish(0);
                                                    }},
                                           BadChain{"IndirectNotNegotiated",
                                                    [](VirtqueueDriver& d, uint64_t b, uint64_t) {
                                                      d.writeDescriptor(0, b, 16, kIndirect, 0);
                                                      d.publish(0);
                                                    }},
                                           BadChain{"ReadableAfterWritable",
                                                    [](VirtqueueDriver& d, uint64_t b, uint64_t) {
                                                      // Both buffers are valid and lie within the 64
                                                      // bytes; only their order is wrong.
                                                      d.writeDescriptor(0, b, 8, kNext | kWrite, 1);
                                                      d.writeDescriptor(1, b + 8, 8, 0, 0);
                                                      d.publish(0);
                                                    }},
                                           BadChain{"AvailableIndexTooFarAhead",
                                                    [](VirtqueueDriver& d, uint64_t, uint64_t) {
                                                      // Nothing has been consumed yet, so index 9 claims
                                                      // nine waiting entries in a ring that holds eight.
                                                      d.setAvailIndex(9);
                                                    }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SplitVirtqueueCreate, RefusesQueuesOutsideMemoryOrOfBadSize) {
  TestGuestMemory guest(1 << 16);
  auto memory = guest.map();
  VirtqueueDriver driver(guest, 8);
  // create() takes the rings by user address, so the end of memory is translated as well.
  const uint64_t end = guest.toUser(guest.guestBase() + guest.size());
  // The first three sizes are no power of two, zero, and above the 32768 that virtio allows. Then
  // each area in turn lacks room: the descriptors need 128 bytes and have 64, the available ring
  // starts at the end, the used ring has 8 bytes. The last table is off its 16 byte alignment.
  struct Case {
    // Wider than the 16 bit size of a ring, so that 65536 reaches create() as it is and not cut to
    // 0.
    uint32_t size;
    uint64_t desc, avail, used;
  } cases[] = {
      {6, driver.descUser(), driver.availUser(), driver.usedUser()},
      {0, driver.descUser(), driver.availUser(), driver.usedUser()},
      {65536, driver.descUser(), driver.availUser(), driver.usedUser()},
      {8, end - 64, driver.availUser(), driver.usedUser()},
      {8, driver.descUser(), end, driver.usedUser()},
      {8, driver.descUser(), driver.availUser(), end - 8},
      {8, driver.descUser() + 8, driver.availUser(), driver.usedUser()},
  };
  for (const Case& c : cases) {
    auto made = SplitVirtqueue::create(*memory, c.size, c.desc, c.avail, c.used, 0);
    EXPECT_FALSE(made) << c.size;
    EXPECT_FALSE(made.message().empty());
  }
  // The same addresses with nothing altered are accepted, so the refusals above come from the
  // changed values.
  EXPECT_TRUE(
      SplitVirtqueue::create(*memory, 8, driver.descUser(), driver.availUser(), driver.usedUser(), 0));
}

TEST(GuestMemoryMap, RefusesRegionsItCannotMapSafely) {
  TestGuestMemory guest(1 << 16);
  // A region lists guest address, size, user address and file offset; the file has 64 KiB. An
  // offset of 4096 with the full size therefore runs 4096 bytes over, and the second overlapping
  // region, from 0x104000, lies inside the first, which ends at 0x108000.
  struct Case {
    const char* name;
    std::vector<vhost::MemoryRegion> regions;
    size_t fds;
  } cases[] = {
      {"beyond its file", {{0x100000, 1 << 17, 0x7f0000000000, 0}}, 1},
      {"offset beyond its file", {{0x100000, 1 << 16, 0x7f0000000000, 4096}}, 1},
      {"empty", {{0x100000, 0, 0x7f0000000000, 0}}, 1},
      {"no descriptor", {{0x100000, 1 << 16, 0x7f0000000000, 0}}, 0},
      {"overlapping", {{0x100000, 1 << 15, 0x7f0000000000, 0}, {0x104000, 1 << 14, 0x7f0000100000, 0}}, 2},
      {"wrapping", {{~uint64_t{0} - 100, 4096, 0x7f0000000000, 0}}, 1},
  };
  for (const Case& c : cases) {
    std::vector<UniqueFd> fds;
    // One descriptor goes with each region, apart from the case that is about having none.
    for (size_t i = 0; i < c.fds; ++i) fds.push_back(guest.dupFd());
    auto mapped = GuestMemory::map(c.regions, fds);
    EXPECT_FALSE(mapped) << c.name;
    EXPECT_FALSE(mapped.message().empty()) << c.name;
  }
}

TEST(GuestMemoryMap, CopiesAcrossAdjoiningRegionsButNotAcrossAGap) {
  TestGuestMemory guest(1 << 16);
  std::vector<UniqueFd> fds;
  fds.push_back(guest.dupFd());
  fds.push_back(guest.dupFd());
  fds.push_back(guest.dupFd());
  // The file's first and second 16 KiB adjoin in guest addresses; its third stands apart.
  std::vector<vhost::MemoryRegion> regions = {{0x100000, 0x4000, 0x7f0000000000, 0},
                                              {0x104000, 0x4000, 0x7f0000004000, 0x4000},
                                              {0x200000, 0x4000, 0x7f0000010000, 0x8000}};
  auto mapped = GuestMemory::map(regions, fds);
  ASSERT_TRUE(mapped) << mapped.message();
  auto& memory = *mapped;
  const std::string text = "across the seam";
  // Writing starts 6 bytes before the seam, so of the 15 bytes 6 land in the first region and 9 in
  // the second.
  ASSERT_TRUE(memory->write(0x104000 - 6, text.data(), text.size()));
  // Read back through the test's own view, where the two parts are contiguous because the regions'
  // file offsets adjoin too.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(guest.at(guest.guestBase() + 0x4000 - 6)), text.size()),
            text);
  char out[32];
  // Four of the eight bytes are still in the second region, and nothing is mapped behind it.
  EXPECT_FALSE(memory->read(0x108000 - 4, out, 8)) << "the end of the second region is not adjoined";
  // Here the first byte falls in the gap and the second would be the start of the third region;
  // one missing byte is enough to refuse.
  EXPECT_FALSE(memory->write(0x1fffff, out, 2));
  EXPECT_TRUE(memory->read(0x200000, out, 8));
  // The region spans 0x4000 bytes: 0x3ff8 + 16 overshoots that by 8, while 0x3ff0 + 16 ends
  // exactly on it and is allowed.
  EXPECT_EQ(memory->fromUser(0x7f0000004000 + 0x3ff8, 16), nullptr);
  EXPECT_NE(memory->fromUser(0x7f0000004000 + 0x3ff0, 16), nullptr);
}

}  // namespace
}  // namespace tavrin::test
