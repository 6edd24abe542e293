// The real guest's boot files: the modules in load order, the libraries ldd names, and the
// kernel found and inflated from a bzImage.
#include <gtest/gtest.h>
#include <lzma.h>

#include <set>

#include "guest/InitrdPlan.h"

namespace tavrin::test {
namespace {

using namespace tavrin::guest;

// A small modules.dep: 9p needs netfs and fscache, fscache needs netfs, the virtio drivers
// need virtio and its ring; one name has a dash where modprobe's name has an underscore.
const char* const kModulesDep =
    "kernel/fs/netfs/netfs.ko:\n"
    "kernel/fs/fscache/fscache.ko: kernel/fs/netfs/netfs.ko\n"
    "kernel/fs/9p/9p.ko: kernel/net/9p/9pnet.ko kernel/fs/fscache/fscache.ko kernel/fs/netfs/netfs.ko\n"
    "kernel/net/9p/9pnet.ko:\n"
    "kernel/net/9p/9pnet_virtio.ko: kernel/net/9p/9pnet.ko kernel/drivers/virtio/virtio.ko "
    "kernel/drivers/virtio/virtio_ring.ko\n"
    "kernel/drivers/virtio/virtio_ring.ko:\n"
    "kernel/drivers/virtio/virtio.ko:\n"
    "kernel/drivers/virtio/virtio_pci.ko: kernel/drivers/virtio/virtio_pci_modern_dev.ko "
    "kernel/drivers/virtio/virtio.ko kernel/drivers/virtio/virtio_ring.ko\n"
    "kernel/drivers/virtio/virtio_pci_modern_dev.ko:\n"
    "kernel/drivers/input/evdev.ko:\n"
    "kernel/drivers/char/virtio-console.ko: kernel/drivers/virtio/virtio.ko "
    "kernel/drivers/virtio/virtio_ring.ko\n"
    "kernel/drivers/gpu/drm/drm.ko:\n";

// Needs are placed before the module itself, depth first in the order modules.dep gives them. For
// 9p that is 9pnet, then fscache, which first pulls in netfs, then 9p; netfs is named again there
// but already placed.
TEST(InitrdPlan, ModulesLoadAfterWhatTheyNeedEachOnce) {
  struct Case {
    std::vector<std::string> wanted;
    // Text listing the modules compiled into the kernel, one path a line.
    std::string builtin;
    std::vector<std::string> order;
  };
  // In the second case virtio and its ring are needed by all three drivers but appear once, at
  // their first use, and the wanted name virtio_console finds the file virtio-console.ko.
  const std::vector<Case> cases = {
      {{"9p"},
       "",
       {"kernel/net/9p/9pnet.ko", "kernel/fs/netfs/netfs.ko", "kernel/fs/fscache/fscache.ko",
        "kernel/fs/9p/9p.ko"}},
      {{"virtio_pci", "9pnet_virtio", "virtio_console"},
       "",
       {"kernel/drivers/virtio/virtio_pci_modern_dev.ko", "kernel/drivers/virtio/virtio.ko",
        "kernel/drivers/virtio/virtio_ring.ko", "kernel/drivers/virtio/virtio_pci.ko",
        "kernel/net/9p/9pnet.ko", "kernel/net/9p/9pnet_virtio.ko", "kernel/drivers/char/virtio-console.ko"}},
      // Built into the kernel: nothing to load.
      {{"button", "evdev"}, "kernel/drivers/acpi/button.ko\n", {"kernel/drivers/input/evdev.ko"}},
  };
  for (const auto& c : cases) {
    auto order = InitrdPlan::moduleLoadOrder(kModulesDep, c.wanted, c.builtin);
    ASSERT_TRUE(order.ok()) << order.message();
    EXPECT_EQ(*order, c.order);
  }
  // A module found neither in modules.dep nor among the built-in ones is an error, not a silent
  // gap in the boot.
  EXPECT_EQ(InitrdPlan::moduleLoadOrder(kModulesDep, {"vsock"}).message(), "the kernel has no module vsock");
  // Without a check for cycles, following the needs of a and b would never end.
  EXPECT_EQ(InitrdPlan::moduleLoadOrder("a.ko: b.ko\nb.ko: a.ko\n", {"a"}).message(),
            "modules.dep has a cycle at a");
}

TEST(InitrdPlan, TheModuleListNamesWhatEachModuleNeeds) {
  const auto order = InitrdPlan::moduleLoadOrder(kModulesDep, {"9p", "evdev", "virtio_pci"}).value();
  // The list keeps the load order and puts the directory before each path, the needs included, so
  // that whoever reads it needs no modules.dep.
  const std::string list = InitrdPlan::moduleList(kModulesDep, order, "/lib/modules/6.1");
  EXPECT_EQ(list,
            "/lib/modules/6.1/kernel/net/9p/9pnet.ko:\n"
            "/lib/modules/6.1/kernel/fs/netfs/netfs.ko:\n"
            "/lib/modules/6.1/kernel/fs/fscache/fscache.ko: /lib/modules/6.1/kernel/fs/netfs/netfs.ko\n"
            "/lib/modules/6.1/kernel/fs/9p/9p.ko: /lib/modules/6.1/kernel/net/9p/9pnet.ko "
            "/lib/modules/6.1/kernel/fs/fscache/fscache.ko /lib/modules/6.1/kernel/fs/netfs/netfs.ko\n"
            "/lib/modules/6.1/kernel/drivers/input/evdev.ko:\n"
            "/lib/modules/6.1/kernel/drivers/virtio/virtio_pci_modern_dev.ko:\n"
            "/lib/modules/6.1/kernel/drivers/virtio/virtio.ko:\n"
            "/lib/modules/6.1/kernel/drivers/virtio/virtio_ring.ko:\n"
            "/lib/modules/6.1/kernel/drivers/virtio/virtio_pci.ko: "
            "/lib/modules/6.1/kernel/drivers/virtio/virtio_pci_modern_dev.ko "
            "/lib/modules/6.1/kernel/drivers/virtio/virtio.ko "
            "/lib/modules/6.1/kernel/drivers/virtio/virtio_ring.ko\n");

  // Read back, each module waits for exactly what it needs.
  auto listed = InitrdPlan::parseModuleList(list);
  ASSERT_EQ(listed.size(), order.size());
  // Needs are positions in the list. Here they are 0 9pnet, 1 netfs, 2 fscache, 3 9p, 4 evdev, 5
  // virtio_pci_modern_dev, 6 virtio, 7 virtio_ring, 8 virtio_pci.
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(listed[i].path, "/lib/modules/6.1/" + order[i]);
  using Needs = std::vector<size_t>;
  EXPECT_EQ(listed[0].needs, Needs{});
  EXPECT_EQ(listed[2].needs, Needs{1});
  // The needs stay in the order modules.dep names them, 9pnet, fscache, netfs, so they are not
  // sorted by position.
  EXPECT_EQ(listed[3].needs, (Needs{0, 2, 1}));
  EXPECT_EQ(listed[4].needs, Needs{});
  EXPECT_EQ(listed[8].needs, (Needs{5, 6, 7}));
}

TEST(InitrdPlan, AModuleListReadBack) {
  using Needs = std::vector<size_t>;
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::pair<std::string, Needs>> modules;
  };
  // A need survives only if it points to an earlier line. In the second case a loses b, which
  // comes later, b keeps a as position 0 and loses the unknown x, and c loses itself. The blank
  // line in the first case takes up no position.
  const std::vector<Case> cases = {
      {"an older image's list: one path a line, in load order, no needs",
       "/m/a.ko\n/m/b.ko\n\n/m/c.ko\n",
       {{"/m/a.ko", {}}, {"/m/b.ko", {}}, {"/m/c.ko", {}}}},
      {"needs on later or unknown lines are dropped: the list cannot wait on itself",
       "/m/a.ko: /m/b.ko\n/m/b.ko: /m/a.ko /m/x.ko\n/m/c.ko: /m/c.ko\n",
       {{"/m/a.ko", {}}, {"/m/b.ko", {0}}, {"/m/c.ko", {}}}},
      {"a line with two paths before its colon is no module",
       "/m/a.ko /m/b.ko:\n/m/c.ko:\n",
       {{"/m/c.ko", {}}}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    auto listed = InitrdPlan::parseModuleList(c.text);
    std::vector<std::pair<std::string, Needs>> got;
    for (auto& m : listed) got.emplace_back(m.path, m.needs);
    EXPECT_EQ(got, c.modules) << c.name;
  }
}

TEST(InitrdPlan, ModulesLeftOutTakeWhatOnlyTheyNeedWithThem) {
  const auto order =
      InitrdPlan::moduleLoadOrder(kModulesDep, {"9p", "9pnet_virtio", "evdev", "virtio_pci"}).value();
  const auto listed = InitrdPlan::parseModuleList(InitrdPlan::moduleList(kModulesDep, order, "/m"));
  // Gives the file names of the modules that would still load. The flags stand at the same
  // positions as the list, so both are walked with one index.
  auto loaded = [&](const std::set<std::string>& leftOut) {
    std::vector<std::string> names;
    auto load = InitrdPlan::modulesToLoad(listed, leftOut);
    for (size_t i = 0; i < listed.size(); ++i)
      if (load[i]) names.push_back(listed[i].path.substr(listed[i].path.rfind('/') + 1));
    return names;
  };
  using Names = std::vector<std::string>;
  // virtio and its ring stay for virtio_pci; netfs and fscache were there for 9p only.
  EXPECT_EQ(loaded(InitrdPlan::shareModules()),
            (Names{"virtio.ko", "virtio_ring.ko", "evdev.ko", "virtio_pci_modern_dev.ko", "virtio_pci.ko"}));
  // virtio_pci_modern_dev was there for virtio_pci only.
  EXPECT_EQ(loaded({"virtio_pci"}), (Names{"9pnet.ko", "netfs.ko", "fscache.ko", "9p.ko", "virtio.ko",
                                           "virtio_ring.ko", "9pnet_virtio.ko", "evdev.ko"}));
  // With nothing left out, every module of the list loads.
  EXPECT_EQ(loaded({}).size(), listed.size());
}

// An older image's list says nothing of needs: only the modules left out stay out, and the
// ones before them (the guest's disk and console drivers among them) still load.
TEST(InitrdPlan, AnOlderListLeavesOutOnlyTheModulesNamed) {
  // netfs is there only for 9p, but this list has no needs to tell that, so it stays while 9p
  // goes.
  const auto listed =
      InitrdPlan::parseModuleList("/m/virtio_pci.ko\n/m/virtio_blk.ko\n/m/netfs.ko\n/m/9p.ko\n/m/evdev.ko\n");
  const std::vector<bool> load = InitrdPlan::modulesToLoad(listed, InitrdPlan::shareModules());
  EXPECT_EQ(load, (std::vector<bool>{true, true, true, false, true}));
}

TEST(InitrdPlan, TheFilesLddNames) {
  const char* output =
      "\tlinux-vdso.so.1 (0x00007ffd2b1f5000)\n"
      "\tlibmicrohttpd.so.12 => /lib/x86_64-linux-gnu/libmicrohttpd.so.12 (0x00007f0b1c000000)\n"
      "\tlibstdc++.so.6 => /lib/x86_64-linux-gnu/libstdc++.so.6 (0x00007f0b1be00000)\n"
      "\tlibmissing.so.1 => not found\n"
      "\t/lib64/ld-linux-x86-64.so.2 (0x00007f0b1c2a0000)\n";
  // The vdso has no file and the missing library no path, so neither is listed; the loader stands
  // without an arrow and counts by its absolute path. The load addresses in brackets are cut off.
  EXPECT_EQ(
      InitrdPlan::lddFiles(output),
      (std::vector<std::string>{"/lib/x86_64-linux-gnu/libmicrohttpd.so.12",
                                "/lib/x86_64-linux-gnu/libstdc++.so.6", "/lib64/ld-linux-x86-64.so.2"}));
}

// Packs data as a complete xz stream. The checks are EXPECT and not ASSERT because ASSERT cannot
// be used in a function that returns a value.
std::string xz(const std::string& data) {
  // The headers, index and footer of the format can make a small input grow, so the buffer gets
  // room beyond the size of the data.
  std::string out(data.size() + 1024, '\0');
  size_t used = 0;
  EXPECT_EQ(
      lzma_easy_buffer_encode(6, LZMA_CHECK_CRC32, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                              data.size(), reinterpret_cast<uint8_t*>(out.data()), &used, out.size()),
      LZMA_OK);
  out.resize(used);
  return out;
}

// A bzImage as the boot protocol lays it out: setup sectors, then the protected-mode code
// with the payload at payload_offset, its length in payload_length.
std::string bzImage(uint8_t setupSectors, const std::string& payload, uint32_t payloadOffset,
                    uint16_t version, uint32_t lengthField) {
  // The boot protocol reads a setup sector count of 0 as 4.
  size_t sectors = setupSectors == 0 ? 4 : setupSectors;
  // The boot sector comes before the setup sectors, hence the one added. With 27 sectors the
  // protected-mode code starts at 28 * 512 = 14336, and an offset of 700 puts the payload at
  // 15036. The decoy's sixth magic byte is zero and comes from the end of the string literal.
  std::string b((sectors + 1) * 512 + payloadOffset, 'x');
  // A decoy: the XZ magic in the decompressor's code, before the real payload.
  b.replace(b.size() - 16, 6,
            "\xFD"
            "7zXZ",
            6);
  b += payload;
  // These bytes lie past the payload, so a reader that takes everything to the end of the file
  // gets 4 too many.
  b += std::string("\x10\x20\x30\x40", 4);  // the inflated size the kernel appends
  b[0x1f1] = static_cast<char>(setupSectors);
  // The header signature; without it the fields around it mean nothing.
  b.replace(0x202, 4, "HdrS");
  // The version is stored low byte first: 0x20f becomes 0f 02.
  b[0x206] = static_cast<char>(version & 0xff);
  b[0x207] = static_cast<char>(version >> 8);
  // Both fields are 32 bits, low byte first: an offset of 700, or 0x2bc, is written as bc 02 00
  // 00. The length is the caller's value, not the payload's size, so a test can make it wrong.
  for (int i = 0; i < 4; ++i) {
    b[0x248 + i] = static_cast<char>((payloadOffset >> (8 * i)) & 0xff);
    b[0x24c + i] = static_cast<char>((lengthField >> (8 * i)) & 0xff);
  }
  return b;
}

TEST(InitrdPlan, TheKernelInsideABzImage) {
  // "ELF" is a literal of its own because E is a hex digit and would be taken into the escape
  // before it. The text at the end shows that the whole kernel was inflated.
  const std::string kernel =
      "\x7f"
      "ELF" +
      std::string(5000, 'k') + "end of kernel";
  const std::string payload = xz(kernel);
  const auto length = static_cast<uint32_t>(payload.size());
  struct Case {
    const char* name;
    std::string image;
    bool found;
  };
  // The payload fields came with protocol 2.08, so 0x207 is the last version without them. A
  // length 4096 too large passes the end of the file, as only 4 bytes follow the payload.
  const std::vector<Case> cases = {
      {"27 setup sectors", bzImage(27, payload, 700, 0x20f, length), true},
      {"0 setup sectors means 4", bzImage(0, payload, 64, 0x20f, length), true},
      {"a boot protocol without payload fields", bzImage(27, payload, 700, 0x207, length), false},
      {"a payload running past the file", bzImage(27, payload, 700, 0x20f, length + 4096), false},
      {"no setup header", std::string(4096, 'x'), false},
  };
  for (const auto& c : cases) {
    auto found = InitrdPlan::bzImagePayload(c.image);
    ASSERT_EQ(found.has_value(), c.found) << c.name;
    if (!found) continue;
    // Equality shows that the start came from the header and not from the decoy, and that the
    // trailing size was left out.
    EXPECT_EQ(*found, payload) << c.name;
    EXPECT_EQ(InitrdPlan::inflateXz(*found), kernel) << c.name;
  }
  // A stream that stops early must give nothing, not the part inflated so far.
  EXPECT_FALSE(InitrdPlan::inflateXz(payload.substr(0, payload.size() / 2))) << "a cut stream";
  EXPECT_FALSE(InitrdPlan::inflateXz("not xz at all"));
}

}  // namespace
}  // namespace tavrin::test
