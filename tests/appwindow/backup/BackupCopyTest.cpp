// The OS folder's copy on real file systems: holes, data, digests, full and read-only
// volumes, a cancel, and the clone on XFS.
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <vector>

#include "BackupCopy.h"
#include "BackupTestSupport.h"

namespace tavrin::backup::test {
namespace {

// 2027-01-02 14:30 UTC; the name is in local time.
constexpr std::time_t when = 1798900200;

std::optional<CopyFailure> copyOs(
    const fs::path& os, const fs::path& into, CopyPlan& plan,
    const ReportProgress& report = [](const CopyProgress&) { return true; }) {
  if (auto failed = OsCopy::prepare(os, into, when, plan)) return failed;
  return OsCopy::run(plan, report);
}

// Onto the OS folder's own kind of volume the data is copied in the kernel; onto another
// kind (tmpfs here), where that cannot be, by read and write. Holes stay holes either way.
TEST(AppBackupCopy, CopiesTheOsFolderWithItsHolesButNotTheLockUnderADatedName) {
  TempDir home, sameVolume;
  const fs::path os = home / "os";
  makeOsFolder(os);
  auto otherVolume = Volume::tmpfs("256m");
  std::vector<std::pair<const char*, fs::path>> destinations{{"the same volume", sameVolume.path()}};
  if (otherVolume->mounted) destinations.push_back({"another kind of volume", otherVolume->mount});
  for (const auto& [name, into] : destinations) {
    CopyPlan plan;
    CopyProgress last;
    uint64_t reports = 0;
    auto failed = copyOs(os, into, plan, [&](const CopyProgress& p) {
      EXPECT_GE(p.done, last.done) << "progress went back";
      EXPECT_LE(p.done, p.total);
      last = p;
      ++reports;
      return true;
    });
    ASSERT_FALSE(failed) << name << ": " << failed->error << " " << failed->file;
    EXPECT_EQ(plan.final, into / OsCopy::folderName(when)) << name;
    EXPECT_EQ(plan.final.filename().string().rfind("TavrinOS Backup 20", 0), 0u) << plan.final;
    EXPECT_EQ(entries(into), 1u) << name << ": the partial folder is left behind";
    for (const char* file : {"disk.img", "manifest.json", "boot/vmlinux", "boot/initrd", "mac-address"})
      EXPECT_EQ(readFile(plan.final / file), readFile(os / file)) << name << ": " << file;
    EXPECT_FALSE(fs::exists(plan.final / "disk-owner.lock")) << name;
    EXPECT_LE(allocated(plan.final / "disk.img"), allocated(os / "disk.img") + 64 * 1024) << name;
    EXPECT_LT(allocated(plan.final / "disk.img"), 8 * kMiB) << name << ": holes were written as data";
    EXPECT_EQ(last.done, last.total) << name;
    EXPECT_TRUE(last.checking) << name;
    EXPECT_GT(reports, 2u) << name;
  }

  // A second copy in the same minute gets a name of its own.
  CopyPlan second;
  ASSERT_FALSE(copyOs(os, sameVolume.path(), second));
  EXPECT_EQ(second.final, sameVolume / (OsCopy::folderName(when) + " 2"));
  EXPECT_EQ(readFile(second.final / "disk.img"), readFile(os / "disk.img"));
}

// The data home is the host's alone: no copy goes into it, nor into a folder under it.
TEST(AppBackupCopy, TheDataHomeTakesNoCopy) {
  TempDir home, outside;
  makeOsFolder(home / "os");
  fs::create_directories(home / "logs");
  fs::create_symlink(home / "logs", outside / "link-to-logs");
  for (const fs::path& into : {home.path(), home / "os", home / "logs", outside / "link-to-logs"}) {
    CopyPlan plan;
    auto failed = OsCopy::prepare(home / "os", into, when, plan);
    ASSERT_TRUE(failed) << into;
    EXPECT_EQ(failed->kind, CopyFailure::Kind::inDataHome) << into;
  }
  EXPECT_EQ(entries(home.path()), 2u);
  EXPECT_EQ(entries(home / "os"), 5u);
  CopyPlan plan;
  EXPECT_FALSE(OsCopy::prepare(home / "os", outside.path(), when, plan));
}

TEST(AppBackupCopy, DigestIsTheSha256OfTheWholeFile) {
  TempDir dir;
  writeFile(dir / "abc", "abc");
  writeFile(dir / "empty", "");
  int error = 0;
  EXPECT_EQ(fileDigest(dir / "abc", error),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(fileDigest(dir / "empty", error),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(fileDigest(dir / "missing", error));
  EXPECT_EQ(error, ENOENT);
}

// A copy that differs from its source once written is found out and removed.
TEST(AppBackupCopy, ACopyThatDiffersFromItsSourceIsRemoved) {
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& copy);
  };
  const Case cases[] = {
      {"a byte changed",
       [](const fs::path& copy) {
         int fd = ::open(copy.c_str(), O_WRONLY);
         ASSERT_EQ(::pwrite(fd, "X", 1, 10), 1);
         ::close(fd);
       }},
      {"a byte added", [](const fs::path& copy) { std::ofstream(copy, std::ios::app) << "X"; }},
  };
  for (const auto& c : cases) {
    TempDir home, into;
    makeOsFolder(home / "os");
    CopyPlan plan;
    bool spoiled = false;
    auto failed = copyOs(home / "os", into.path(), plan, [&](const CopyProgress& p) {
      if (p.checking && !spoiled) {
        spoiled = true;
        c.spoil(plan.partial / "disk.img");
      }
      return true;
    });
    ASSERT_TRUE(failed) << c.name;
    EXPECT_EQ(failed->kind, CopyFailure::Kind::mismatch) << c.name;
    EXPECT_EQ(failed->file, "disk.img") << c.name;
    EXPECT_EQ(entries(into.path()), 0u) << c.name;
  }
}

TEST(AppBackupCopy, ACancelMidCopyRemovesIt) {
  TempDir home, into;
  makeOsFolder(home / "os", 64, 8);
  CopyPlan plan;
  bool seenPartial = false;
  auto failed = copyOs(home / "os", into.path(), plan, [&](const CopyProgress& p) {
    if (p.done == 0) return true;
    seenPartial = fs::exists(plan.partial / "disk.img");
    return false;
  });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind, CopyFailure::Kind::cancelled);
  EXPECT_TRUE(seenPartial);
  EXPECT_EQ(entries(into.path()), 0u);
}

// Volumes that cannot take the copy: refused before anything is stopped where that can be
// known, else found out mid-copy; either way nothing of the copy is left.
TEST(AppBackupCopy, AFullOrReadOnlyVolumeLeavesNoPartialCopy) {
  enum class When { prepare, run };
  struct Case {
    const char* name;
    const char* size;
    bool readOnly;
    bool fillBeforeRun;
    When fails;
    CopyFailure::Kind kind;
    int error;
  };
  const Case cases[] = {
      {"too small to begin with", "4m", false, false, When::prepare, CopyFailure::Kind::noSpace, ENOSPC},
      {"filled up after the check", "32m", false, true, When::run, CopyFailure::Kind::noSpace, ENOSPC},
      {"read-only", "32m", true, false, When::prepare, CopyFailure::Kind::cannotWrite, EROFS},
  };
  for (const auto& c : cases) {
    auto volume = Volume::tmpfs(c.size);
    if (!volume->mounted) GTEST_SKIP() << volume->why;
    TempDir home;
    makeOsFolder(home / "os", 64, 16);
    const fs::path into = volume->mount / "backups";
    fs::create_directories(into);
    if (c.readOnly) {
      ASSERT_TRUE(volume->remountReadOnly());
    }
    CopyPlan plan;
    auto failed = OsCopy::prepare(home / "os", into, when, plan);
    if (c.fails == When::run) {
      ASSERT_FALSE(failed) << c.name;
      if (c.fillBeforeRun) {
        std::ofstream filler(volume->mount / "filler", std::ios::binary);
        std::string block(kMiB, 'f');
        for (int i = 0; i < 32; ++i) filler.write(block.data(), block.size());
      }
      failed = OsCopy::run(plan, [](const CopyProgress&) { return true; });
    }
    ASSERT_TRUE(failed) << c.name;
    EXPECT_EQ(failed->kind, c.kind) << c.name;
    EXPECT_EQ(failed->error, c.error) << c.name;
    EXPECT_EQ(entries(into), 0u) << c.name;
  }
}

// Whether the file's first extent shares its blocks with another file.
bool firstExtentShared(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::vector<char> buffer(sizeof(fiemap) + sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_extent_count = 1;
  const bool ok = ::ioctl(fd, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents == 1;
  ::close(fd);
  return ok && (map->fm_extents[0].fe_flags & FIEMAP_EXTENT_SHARED);
}

TEST(AppBackupCopy, OnAVolumeThatClonesTheDiskSharesItsBlocks) {
  auto volume = Volume::xfs();
  if (!volume->mounted) GTEST_SKIP() << "real clone not tested: " << volume->why;
  const fs::path os = volume->mount / "Tavrin MVP/os", into = volume->mount / "backups";
  makeOsFolder(os, 64, 8);
  fs::create_directories(into);
  CopyPlan plan;
  ASSERT_FALSE(copyOs(os, into, plan));
  EXPECT_TRUE(firstExtentShared(plan.final / "disk.img"));
  EXPECT_EQ(readFile(plan.final / "disk.img"), readFile(os / "disk.img"));
  // The copy stays as it was when the disk is written afterwards.
  int fd = ::open((os / "disk.img").c_str(), O_WRONLY);
  ASSERT_EQ(::pwrite(fd, "X", 1, 0), 1);
  ::close(fd);
  EXPECT_EQ(readFile(plan.final / "disk.img")[0], 'a');
}

}  // namespace
}  // namespace tavrin::backup::test
