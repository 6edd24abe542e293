// The guest kernel's delay-loop calibration under emulation: the kernel's release and tick rate,
// the loop count from a counter rate, and the host's counter on this machine.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/virtualization/qemu/GuestDelayLoop.h"
#include "platform/virtualization/qemu/KvmProbe.h"
#include "support/TestEnv.h"

namespace tavrin::test {
namespace {

using namespace std::string_literals;

// Checks the steps that turn a kernel file into a loop count, first one by one and then together.
// The release found in the image's banner selects a config file, that file gives the tick rate,
// and the counter's rate divided by the tick rate gives the loops per jiffy. A step that finds
// nothing gives an empty optional or 0, and the combined function turns either into 0. The last
// test measures the real counter and is skipped where it is not steady.
TEST(GuestDelayLoop, TheKernelsReleaseFromItsBanner) {
  struct Case {
    std::string image;
    std::optional<std::string> release;
  };
  const std::vector<Case> cases = {
      {"\x7f"
       "ELF\0\0Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) (gcc-12) #1 SMP\0"s,
       "6.1.0-18-amd64"},
      // The /proc/version format comes first in some kernels; it names no release.
      {"Linux version %s (%s@%s) (%s) %s\n\0Linux version 6.12.9+rpt (builder@host) #1\0"s, "6.12.9+rpt"},
      {"Linux version 6.1.0-18-amd64\0"s, std::nullopt},
      {"Linux version  (nobody)"s, std::nullopt},
      {"no banner at all"s, std::nullopt},
      {""s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Qemu::kernelRelease(c.image), c.release) << c.image;
}

// Only a line that sets CONFIG_HZ itself counts, not CONFIG_HZ_250=y or a commented line. The
// value must be a whole positive number: an empty one, 0, or 25O with a letter at its end gives no
// rate.
TEST(GuestDelayLoop, TheTickRateOfABuildConfiguration) {
  struct Case {
    const char* config;
    std::optional<unsigned> hz;
  };
  const std::vector<Case> cases = {
      {"# CONFIG_HZ_100 is not set\nCONFIG_HZ_250=y\n# CONFIG_HZ_1000 is not set\nCONFIG_HZ=250\n", 250},
      {"CONFIG_HZ_1000=y\nCONFIG_HZ=1000\nCONFIG_HZ_PERIODIC=y\n", 1000},
      {"CONFIG_HZ_250=y\n# CONFIG_HZ is not set\n", std::nullopt},
      {"CONFIG_HZ=\n", std::nullopt},
      {"CONFIG_HZ=25O\n", std::nullopt},
      {"CONFIG_HZ=0\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Qemu::configuredTickRate(c.config), c.hz) << c.config;
}

TEST(GuestDelayLoop, LoopsPerJiffyNeverShortenADelay) {
  // The quotient is exact here: 9781716 * 250 = 2445429000, so rounding up must not add one.
  EXPECT_EQ(Qemu::loopsPerJiffy(2445429000.0, 250), 9781716u);
  EXPECT_EQ(Qemu::loopsPerJiffy(3000000000.0, 1000), 3000000u);
  EXPECT_EQ(Qemu::loopsPerJiffy(1001.0, 250), 5u);  // 4.004 rounds up
  // An unknown counter rate or tick rate gives 0, which stands for no calibration; the second line
  // would otherwise divide by zero.
  EXPECT_EQ(Qemu::loopsPerJiffy(0, 250), 0u);
  EXPECT_EQ(Qemu::loopsPerJiffy(2.4e9, 0), 0u);
}

TEST(GuestDelayLoop, FromTheKernelFileAndItsConfiguration) {
  TempDir dir;
  std::filesystem::create_directories(dir / "boot");
  // The zero bytes put the banner 5000 bytes into the file, so it has to be searched for. Each
  // stream is a temporary that closes at the end of its statement, so the contents are on disk
  // before they are read.
  std::ofstream(dir / "vmlinux", std::ios::binary)
      << std::string(5000, '\0') << "Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) #1"s;
  std::ofstream(dir / "plain", std::ios::binary) << "no banner";
  std::ofstream(dir / "boot/config-6.1.0-18-amd64") << "CONFIG_HZ_250=y\nCONFIG_HZ=250\n";
  // 2.5e9 / 250 = 10000000, with the 250 taken from the config file whose name ends in the
  // banner's release.
  EXPECT_EQ(Qemu::guestLoopsPerJiffy(dir / "vmlinux", 2.5e9, dir / "boot"), 10000000u);
  // What is not known gives no calibration, and the kernel times its loop itself.
  EXPECT_EQ(Qemu::guestLoopsPerJiffy(dir / "plain", 2.5e9, dir / "boot"), 0u);
  EXPECT_EQ(Qemu::guestLoopsPerJiffy(dir / "missing", 2.5e9, dir / "boot"), 0u);
  // Now the release is still found but its tick rate is not, which must give 0 as well.
  std::filesystem::remove(dir / "boot/config-6.1.0-18-amd64");
  EXPECT_EQ(Qemu::guestLoopsPerJiffy(dir / "vmlinux", 2.5e9, dir / "boot"), 0u);
}

TEST(GuestDelayLoop, TheHostCounterOnThisMachine) {
  if (!Qemu::hostTscIsSteady()) GTEST_SKIP() << "this machine's time-stamp counter is not steady";
  auto rate = Qemu::hostTscHz();
  ASSERT_TRUE(rate.has_value());
  // Wide bounds, 100 MHz to 10 GHz, that catch a wrong unit without depending on the processor.
  EXPECT_GT(*rate, 1e8);
  EXPECT_LT(*rate, 1e10);
  // Exact equality of two doubles holds because the first result is kept; a second measurement
  // would hardly repeat it to the last bit.
  EXPECT_EQ(Qemu::hostTscHz(), rate);  // measured once
}

}  // namespace
}  // namespace tavrin::test
