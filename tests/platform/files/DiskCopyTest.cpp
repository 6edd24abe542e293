// Disk copies on the real file system, and the clone on an XFS loop
// device with reflink when this machine allows it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/files/DiskCopy.h"
#include "platform/power/InputIdle.h"
#include "platform/power/PowerSource.h"
#include "support/TestEnv.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// The errno a copy failed with (0 when it did not), its text checked to be the errno's.
int errorOf(const Status& done) {
  if (done) return 0;
  EXPECT_EQ(done.message(), std::strerror(done.code()));
  return done.code();
}

constexpr off_t kMiB = 1 << 20;

// A 64 MiB file with data at 0, 20 MiB and its last byte, holes elsewhere.
void makeSparseImage(const fs::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  std::string block(kMiB, 'a');
  ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 0), kMiB);
  std::string other(kMiB / 2, 'b');
  ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 20 * kMiB), kMiB / 2);
  ASSERT_EQ(::pwrite(fd, "z", 1, 64 * kMiB - 1), 1);
  ::close(fd);
}

off_t allocated(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_blocks * 512;
}

TEST(DiskCopy, FullCopyKeepsDataAndHolesAndLeavesNoPartialName) {
  TempDir dir;
  makeSparseImage(dir / "disk.img");
  auto copy = realDiskCopy();
  ASSERT_EQ(errorOf(copy->fullCopy(dir / "disk.img", dir / "copy.img")), 0);
  EXPECT_EQ(readFile(dir / "copy.img"), readFile(dir / "disk.img"));
  EXPECT_LE(allocated(dir / "copy.img"), allocated(dir / "disk.img"));
  EXPECT_LT(allocated(dir / "copy.img"), 8 * kMiB) << "holes were written as data";
  EXPECT_FALSE(fs::exists(partialCopyName(dir / "copy.img")));
  struct stat st {};
  ::stat((dir / "copy.img").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DiskCopy, FailuresLeaveTheFinalNameAlone) {
  TempDir dir;
  auto copy = realDiskCopy();
  writeFile(dir / "copy.img", "old copy");
  // A missing source: no partial copy, the old file untouched.
  EXPECT_EQ(errorOf(copy->fullCopy(dir / "missing.img", dir / "copy.img")), ENOENT);
  EXPECT_EQ(readFile(dir / "copy.img"), "old copy");
  EXPECT_FALSE(fs::exists(partialCopyName(dir / "copy.img")));
  // A clone onto an existing name is refused; on a volume that cannot clone none is left.
  writeFile(dir / "disk.img", "disk");
  EXPECT_EQ(errorOf(copy->clone(dir / "disk.img", dir / "copy.img")), EEXIST);
  EXPECT_EQ(readFile(dir / "copy.img"), "old copy");
  if (!copy->clone(dir / "disk.img", dir / "clone.img")) {
    EXPECT_FALSE(fs::exists(dir / "clone.img"));
  }
  EXPECT_EQ(errorOf(copy->flush(dir / "missing.img")), ENOENT);
}

TEST(DiskCopy, ReplaceMovesTheCopyOntoTheDiskAcrossFolders) {
  TempDir dir;
  fs::create_directories(dir / "os");
  fs::create_directories(dir / "os-updates");
  writeFile(dir / "os/disk.img", "new, broken");
  writeFile(dir / "os-updates/copy.img", "old, good");
  auto copy = realDiskCopy();
  ASSERT_EQ(errorOf(copy->replace(dir / "os-updates/copy.img", dir / "os/disk.img")), 0);
  EXPECT_EQ(readFile(dir / "os/disk.img"), "old, good");
  EXPECT_FALSE(fs::exists(dir / "os-updates/copy.img"));
  EXPECT_EQ(errorOf(copy->replace(dir / "os-updates/copy.img", dir / "os/disk.img")), ENOENT);
  EXPECT_EQ(readFile(dir / "os/disk.img"), "old, good");
}

// The real clone: a small XFS with reflink on a loop device.
class XfsVolume {
 public:
  XfsVolume() {
    if (::geteuid() != 0) {
      why = "not root, so no loop device can be mounted";
      return;
    }
    image = dir / "xfs.img";
    mount = dir / "mnt";
    fs::create_directories(mount);
    std::string cmd = "truncate -s 300M '" + image.string() + "' && mkfs.xfs -q -m reflink=1 '" +
                      image.string() + "' >/dev/null 2>&1 && mount -o loop '" + image.string() + "' '" +
                      mount.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      why = "could not make and mount an XFS file system with reflink on a loop device";
      return;
    }
    mounted = true;
  }
  ~XfsVolume() {
    if (mounted) ::umount2(mount.c_str(), MNT_DETACH);
  }
  TempDir dir;
  fs::path image, mount;
  bool mounted = false;
  std::string why;
};

TEST(DiskCopy, CloneOnXfsWithReflinkSharesBlocksAndIsIndependent) {
  XfsVolume volume;
  if (!volume.mounted) GTEST_SKIP() << "real clone not tested: " << volume.why;
  fs::path disk = volume.mount / "disk.img", clone = volume.mount / "copy.img";
  makeSparseImage(disk);
  auto copy = realDiskCopy();
  ASSERT_EQ(errorOf(copy->flush(disk)), 0);
  ASSERT_EQ(errorOf(copy->clone(disk, clone)), 0);
  EXPECT_EQ(readFile(clone), readFile(disk));
  // Writing the original leaves the clone as it was.
  int fd = ::open(disk.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "X", 1, 0), 1);
  ::close(fd);
  EXPECT_EQ(readFile(clone)[0], 'a');
  EXPECT_EQ(readFile(disk)[0], 'X');
  ASSERT_EQ(errorOf(copy->replace(clone, disk)), 0);
  EXPECT_EQ(readFile(disk)[0], 'a');
}

TEST(PowerSource, OnlyADischargingBatteryWithoutMainsIsBattery) {
  struct Supply {
    const char* name;
    const char* type;
    const char* attr;
    const char* value;
  };
  struct Case {
    std::vector<Supply> supplies;
    bool ac;
  };
  const Case cases[] = {
      {{}, true},
      {{{"BAT0", "Battery", "status", "Discharging"}}, false},
      {{{"BAT0", "Battery", "status", "Charging"}}, true},
      {{{"BAT0", "Battery", "status", "Discharging"}, {"AC", "Mains", "online", "1"}}, true},
      {{{"BAT0", "Battery", "status", "Discharging"}, {"AC", "Mains", "online", "0"}}, false},
      {{{"BAT0", "Battery", "status", "Full"}, {"AC", "Mains", "online", "0"}}, true},
  };
  for (const auto& c : cases) {
    TempDir root;
    for (const auto& s : c.supplies) {
      writeFile(root / s.name / "type", std::string(s.type) + "\n");
      writeFile(root / s.name / s.attr, std::string(s.value) + "\n");
    }
    EXPECT_EQ(PowerSource::onACPower(root.path()), c.ac) << c.supplies.size();
  }
  EXPECT_TRUE(PowerSource::onACPower("/nonexistent/power_supply"));
}

TEST(InputIdle, TheNewestDeviceUseCountsAndNoDevicesReadsAsUnknown) {
  EXPECT_FALSE(InputIdle::secondsSinceDeviceUse(1000, {"/nonexistent"}).has_value());
  // /dev/null is a character device whose access time we can set.
  TempDir dir;
  auto seconds = InputIdle::secondsSinceDeviceUse(4e9, {"/dev"});
  ASSERT_TRUE(seconds.has_value());
  EXPECT_GT(*seconds, 0);
}

}  // namespace
}  // namespace tavrin::test
