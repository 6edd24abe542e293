// The machine's configuration: command line, CPUs, memory, MAC file, shares, console.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/HostWiring.h"
#include "basics/FilesFolder.h"
#include "basics/TavrinShared.h"
#include "guestupdate/TavrinUpdate.h"
#include "platform/foundation/HostFacts.h"
#include "support/DataHome.h"
#include "support/TestEnv.h"
#include "vm/BootConfiguration.h"
#include "vm/VMController.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Text is compared exactly, so order and spacing count. A manifest cmdline is used when it is a
// string (the number 7 falls back to the default), and the two name servers are added unless the
// line already names one. The development flag comes last, for a dev shell or for a payload.
TEST(VMConfigurationRules, KernelCommandLine) {
  struct Case {
    json manifest;
    std::optional<std::string> cold;
    bool devShell, payload;
    std::string expected;
  };
  const std::string ns = " nameserver=1.1.1.1 nameserver=9.9.9.9";
  // A cold token replaces the whole line: the manifest's cmdline is ignored and no name servers
  // are added. The line already carries tavrin.dev=1, and a dev shell or payload still appends it
  // again.
  const std::string cold = "console=hvc0 root=/dev/vda rw init=/bin/sh tavrin.dev=1 tavrin.cold=tok";
  const Case cases[] = {
      {json::object(), {}, false, false, "console=hvc0 root=/dev/vda rw quiet" + ns},
      {{{"cmdline", 7}}, {}, false, false, "console=hvc0 root=/dev/vda rw quiet" + ns},
      {{{"cmdline", "console=hvc0 quiet"}}, {}, false, false, "console=hvc0 quiet" + ns},
      {{{"cmdline", "root=/dev/vda nameserver=10.0.0.1"}},
       {},
       false,
       false,
       "root=/dev/vda nameserver=10.0.0.1"},
      {json::object(), {}, true, false, "console=hvc0 root=/dev/vda rw quiet" + ns + " tavrin.dev=1"},
      {json::object(), {}, false, true, "console=hvc0 root=/dev/vda rw quiet" + ns + " tavrin.dev=1"},
      {{{"cmdline", "x nameserver=1"}}, "tok", false, false, cold},
      {json::object(), "tok", false, true, cold + " tavrin.dev=1"},
      {json::object(), "tok", true, false, cold + " tavrin.dev=1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BootConfiguration::kernelCommandLine(c.manifest, c.cold, c.devShell, c.payload), c.expected)
        << c.manifest.dump();
}

// The count is half the processors, rounded down and held between 2 and 4: 7 gives 3, 1 is raised
// to 2, and 12 would give 6 but is cut to 4. The platform minimum is applied after that cap, so it
// can exceed 4.
TEST(VMConfigurationRules, CPUCount) {
  const std::pair<int, int> cases[] = {{1, 2}, {2, 2}, {4, 2}, {6, 3}, {7, 3}, {8, 4}, {12, 4}};
  for (auto [processors, expected] : cases)
    EXPECT_EQ(BootConfiguration::cpuCount(processors, 1), expected) << processors;
  EXPECT_EQ(BootConfiguration::cpuCount(12, 6), 6) << "the platform minimum wins";
}

// The manifest's memoryMiB counts only when it is a whole, positive number and the computer has at
// least 16 GiB; otherwise the guest gets 4096 MiB. One byte short of 16 GiB is already too little.
// An accepted value is then held between minimum and maximum, so 16 becomes 128.
TEST(VMConfigurationRules, MemorySize) {
  const uint64_t GiB = 1ull << 30, MiB = 1ull << 20;
  const uint64_t minimum = 128 * MiB, maximum = 1ull << 40;
  struct Case {
    json manifest;
    uint64_t physical;
    uint64_t expectedMiB;
  };
  // The last case guards against overflow: 2^62 MiB times 2^20 does not fit in 64 bits and would
  // wrap to 0, ending at the minimum. Expecting the maximum of 1048576 MiB shows the limit is
  // applied without wrapping.
  const Case cases[] = {
      {{{"memoryMiB", 8192}}, 8 * GiB, 4096},
      {{{"memoryMiB", 8192}}, 16 * GiB, 8192},
      {{{"memoryMiB", 8192}}, 16 * GiB - 1, 4096},
      {json::object(), 32 * GiB, 4096},
      {{{"memoryMiB", "8192"}}, 32 * GiB, 4096},
      {{{"memoryMiB", 8192.5}}, 32 * GiB, 4096},
      {{{"memoryMiB", -5}}, 32 * GiB, 4096},
      {{{"memoryMiB", 16}}, 32 * GiB, 128},
      {{{"memoryMiB", 1ull << 62}}, 32 * GiB, maximum / MiB},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BootConfiguration::memorySize(c.manifest, c.physical, minimum, maximum), c.expectedMiB * MiB)
        << c.manifest.dump() << " on " << c.physical;
}

class VMConfigurationTest : public HomeFixture {
 protected:
  void SetUp() override {
    // The base fixture must run first, since the paths, the image and the controller below all
    // depend on the data home being in place.
    HomeFixture::SetUp();
    os = TavrinShared::osDir();
    installOS(R"({"memoryMiB":8192})");
    // Six processors give 3 CPUs. With 8 GiB of memory the 8192 MiB asked for in the manifest is
    // refused, so the guest gets 4096 MiB.
    hostFacts(6, 8ull << 30, nullptr);
    vm = HostWiring::makeController(ctx);
  }
  void TearDown() override { HomeFixture::TearDown(); }
  std::string hostLog() { return readFile(TavrinShared::logsDir() / "host.log"); }
  fs::path os;
  std::shared_ptr<VMController> vm;
};

TEST_F(VMConfigurationTest, BuildsTheMachineFromTheImageAndThisComputer) {
  // Old text is put in the log beforehand; without it the check for an empty file at the end would
  // prove nothing.
  writeFile(TavrinShared::logsDir() / "console.log", "the last boot's lines");
  auto c = vm->makeConfiguration().value();
  EXPECT_EQ(c.bootLoader.kernelURL, os / "boot/vmlinux");
  EXPECT_EQ(c.bootLoader.initialRamdiskURL, os / "boot/initrd");
  EXPECT_EQ(c.cpuCount, 3);
  EXPECT_EQ(c.memorySize, 4096ull << 20);
  ASSERT_EQ(c.storageDevices.size(), 1u);
  EXPECT_FALSE(c.storageDevices[0].attachment.readOnly);
  EXPECT_EQ(c.storageDevices[0].attachment.cachingMode, VirtualMachineConfiguration::CachingMode::cached);
  EXPECT_EQ(c.networkDevices.size(), 1u);
  EXPECT_EQ(c.socketDevices.size(), 1u);
  EXPECT_EQ(c.entropyDevices.size(), 1u);
  EXPECT_EQ(c.memoryBalloonDevices.size(), 1u);
  // No files folder has been saved in this test, so there is nothing to share.
  EXPECT_TRUE(c.directorySharingDevices.empty());
  ASSERT_EQ(c.serialPorts.size(), 1u);
  EXPECT_FALSE(c.serialPorts[0].reading);
  EXPECT_EQ(readFile(TavrinShared::logsDir() / "console.log"), "")
      << "every boot starts with an empty console log";
}

TEST_F(VMConfigurationTest, AnImageThatCannotBeOpenedFails) {
  fs::remove(os / "disk.img");
  auto made = vm->makeConfiguration();
  ASSERT_FALSE(made.ok());
  // Only the start of the message is compared, because the text after the bracket depends on the
  // reason the open failed.
  EXPECT_EQ(made.message().rfind("The disk image " + (os / "disk.img").string() + " cannot be opened (", 0),
            0u)
      << made.message();
}

TEST_F(VMConfigurationTest, TheMACAddressFile) {
  struct Case {
    const char* content;  // nullptr: no file
    bool kept;
  };
  // Surrounding spaces and line ends are dropped and capitals become lower case, so the first
  // three contents all give the same address. An address with five parts, an empty file and a
  // missing file all lead to a new one.
  const Case cases[] = {
      {"02:11:22:aa:bb:cc", true},
      {"02:11:22:AA:BB:CC\n", true},
      {"  02:11:22:aa:bb:cc \r\n", true},
      {"not a mac", false},
      {"02:11:22:aa:bb", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    // Building a configuration can store an address, so the file is removed before each case.
    // Otherwise the case with no file would find the address left by the one before.
    fs::remove(os / "mac-address");
    if (c.content) writeFile(os / "mac-address", c.content);
    auto mac = vm->makeConfiguration().value().networkDevices.at(0).macAddress;
    if (c.kept) {
      EXPECT_EQ(mac.string(), "02:11:22:aa:bb:cc") << c.content;
    } else {
      EXPECT_EQ(readFile(os / "mac-address"), mac.string()) << "a new address is stored";
      // These two bits sit in the first byte of the address. For example 02 is binary 00000010:
      // the 0x02 bit is set and the 0x01 bit, which marks a group address, is clear.
      EXPECT_TRUE(mac.bytes()[0] & 0x02) << "locally administered";
      EXPECT_FALSE(mac.bytes()[0] & 0x01) << "unicast";
      EXPECT_EQ(vm->makeConfiguration().value().networkDevices.at(0).macAddress, mac)
          << "the next boot reuses it";
    }
  }
}

TEST_F(VMConfigurationTest, TheFilesFolderShare) {
  fs::path shared = home->path() / "Shared Stuff";
  // The folder does not exist yet and the saved record has no "explicit" key. It is still shared,
  // and building the configuration creates it.
  writeFile(TavrinShared::filesFolderFile(), nlohmann::json({{"path", shared.string()}}).dump());
  auto c = vm->makeConfiguration().value();
  ASSERT_EQ(c.directorySharingDevices.size(), 1u);
  EXPECT_EQ(c.directorySharingDevices[0].tag, "tavrin-files");
  EXPECT_EQ(c.directorySharingDevices[0].directory, shared);
  EXPECT_FALSE(c.directorySharingDevices[0].readOnly);
  EXPECT_TRUE(fs::is_directory(shared)) << "the folder is made";
  EXPECT_NE(hostLog().find("sharing " + shared.string() + " as tavrin-files"), std::string::npos);

  // The same kind of record is refused when it holds the old default path with "explicit" set to
  // false. The result is no share at all and a line in the host log, not a failure.
  writeFile(TavrinShared::filesFolderFile(),
            nlohmann::json({{"path", (home->path() / "Documents/Tavrin MVP").string()}, {"explicit", false}})
                .dump());
  EXPECT_TRUE(vm->makeConfiguration().value().directorySharingDevices.empty());
  EXPECT_NE(
      hostLog().find("saved files folder is an older build's automatic Documents default; not connected, the "
                     "guest uses its own disk"),
      std::string::npos);
}

TEST(VMConfigurationValidation, RefusesWhatTheMachineCannotRun) {
  // This is the smallest configuration used here that passes. Each breaker changes one thing in a
  // fresh copy, so a refusal can only come from that change.
  auto valid = [] {
    VirtualMachineConfiguration c;
    c.bootLoader.kernelURL = "/k";
    c.cpuCount = 2;
    c.memorySize = 1ull << 30;
    return c;
  };
  EXPECT_TRUE(valid().validate().ok());
  // The cases mark the edges: 0 and 65 CPUs, 1 MiB of memory, one byte over the 1 GiB that passes,
  // no kernel path, an empty share tag, one tag used for two folders, a relative folder and two
  // socket devices.
  std::vector<std::function<void(VirtualMachineConfiguration&)>> breakers = {
      [](auto& c) { c.cpuCount = 0; },
      [](auto& c) { c.cpuCount = 65; },
      [](auto& c) { c.memorySize = 1ull << 20; },
      [](auto& c) { c.memorySize = (1ull << 30) + 1; },
      [](auto& c) { c.bootLoader.kernelURL.clear(); },
      [](auto& c) {
        c.directorySharingDevices = {{"", "/a", false}};
      },
      [](auto& c) {
        c.directorySharingDevices = {{"t", "/a", false}, {"t", "/b", true}};
      },
      [](auto& c) {
        c.directorySharingDevices = {{"t", "relative", false}};
      },
      [](auto& c) { c.socketDevices.resize(2); },
  };
  for (size_t i = 0; i < breakers.size(); ++i) {
    auto c = valid();
    breakers[i](c);
    EXPECT_FALSE(c.validate().ok()) << i;
  }
}

}  // namespace
}  // namespace tavrin::test
