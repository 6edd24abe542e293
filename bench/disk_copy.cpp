// The OS updater's disk copies, through the same DiskCopy calls it makes: the pause of a live
// copy (flush + clone) on XFS with reflink, the full sparse copy against cp --sparse=always on a
// file system that cannot clone, and the put-back rename of a big image against a small one.
// Usage: bench_disk_copy [image GiB, default 20] [data MiB, default 1024] [folder, default the
// bench's own] [rounds, default 3]
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "BenchCommon.h"
#include "base/Files.h"
#include "platform/files/DiskCopy.h"
#include "platform/foundation/Process.h"

namespace fs = std::filesystem;
using namespace tavrin;
using bench::median;

namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
constexpr double pauseGoalMs = 50, copyRatioGoal = 1.2;
// A rename does not grow with the file: the big image's put-back may exceed the small one's by
// no more than this, which covers the folder fsyncs' noise.
constexpr double putBackSlackMs = 20;

volatile sig_atomic_t interrupted = 0;

struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

// Called between steps, so an interrupted run still unmounts and removes its files.
void checkpoint() {
  if (interrupted) throw Interrupted();
}

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void must(const Status& done, const std::string& what) {
  if (!done) throw Failure(what + ": " + done.message());
}

double seconds(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const char* verdict(bool pass) {
  return pass ? "PASS" : "MISS";
}

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

Fd openOrThrow(const fs::path& p, int flags, mode_t mode = 0600) {
  Fd f(::open(p.c_str(), flags | O_CLOEXEC, mode));
  if (f.fd < 0) throw Failure("open " + p.string() + ": " + std::strerror(errno));
  return Fd(std::exchange(f.fd, -1));
}

void pwriteAll(int fd, const char* data, size_t n, off_t at) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw Failure(std::string("write: ") + std::strerror(errno));
    data += w, n -= static_cast<size_t>(w), at += w;
  }
}

// A sparse disk image: `data` bytes of random content in equal chunks spread evenly over `size`.
struct Layout {
  uint64_t size, data, chunk;
  uint64_t chunks() const { return std::max<uint64_t>(1, data / chunk); }
  uint64_t offset(uint64_t i) const { return i * (size / chunks()) / chunk * chunk; }
};

void fillRandom(std::vector<char>& buffer, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i + 8 <= buffer.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(buffer.data() + i, &v, 8);
  }
}

void writeChunk(int fd, const Layout& l, uint64_t i, uint64_t seed) {
  std::vector<char> buffer(l.chunk);
  fillRandom(buffer, seed);
  pwriteAll(fd, buffer.data(), buffer.size(), static_cast<off_t>(l.offset(i)));
}

void writeImage(const fs::path& p, const Layout& l) {
  Fd f = openOrThrow(p, O_WRONLY | O_CREAT | O_EXCL);
  if (::ftruncate(f.fd, static_cast<off_t>(l.size)) != 0) throw Failure("truncate " + p.string());
  for (uint64_t i = 0; i < l.chunks(); ++i) {
    checkpoint();
    writeChunk(f.fd, l, i, i + 1);
  }
  if (::fsync(f.fd) != 0) throw Failure("fsync " + p.string());
}

// [start, end) of every data region.
std::vector<std::pair<off_t, off_t>> dataRegions(int fd, off_t size) {
  std::vector<std::pair<off_t, off_t>> out;
  for (off_t pos = 0; pos < size;) {
    off_t data = ::lseek(fd, pos, SEEK_DATA);
    if (data < 0) break;
    off_t hole = std::min(::lseek(fd, data, SEEK_HOLE), size);
    out.emplace_back(data, hole);
    pos = hole;
  }
  return out;
}

// Equal bytes: outside both files' data regions both read as zeros, so only those are compared.
bool sameContent(const fs::path& a, const fs::path& b) {
  Fd fa = openOrThrow(a, O_RDONLY), fb = openOrThrow(b, O_RDONLY);
  struct stat sa {
  }, sb{};
  if (::fstat(fa.fd, &sa) != 0 || ::fstat(fb.fd, &sb) != 0 || sa.st_size != sb.st_size) return false;
  auto regions = dataRegions(fa.fd, sa.st_size);
  auto more = dataRegions(fb.fd, sb.st_size);
  regions.insert(regions.end(), more.begin(), more.end());
  std::vector<char> ba(4 * MiB), bb(4 * MiB);
  for (auto [start, end] : regions) {
    checkpoint();
    for (off_t at = start; at < end;) {
      size_t n = static_cast<size_t>(std::min<off_t>(end - at, static_cast<off_t>(ba.size())));
      if (::pread(fa.fd, ba.data(), n, at) != static_cast<ssize_t>(n) ||
          ::pread(fb.fd, bb.data(), n, at) != static_cast<ssize_t>(n) ||
          std::memcmp(ba.data(), bb.data(), n) != 0)
        return false;
      at += static_cast<off_t>(n);
    }
  }
  return true;
}

uint64_t blocksOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw Failure("stat " + p.string());
  return static_cast<uint64_t>(st.st_blocks);
}

std::string fileSystemName(const fs::path& p) {
  struct statfs s {};
  if (::statfs(p.c_str(), &s) != 0) return "unknown";
  switch (static_cast<unsigned long>(s.f_type)) {
    case EXT4_SUPER_MAGIC:
      return "ext4";
    case XFS_SUPER_MAGIC:
      return "xfs";
    case BTRFS_SUPER_MAGIC:
      return "btrfs";
    case TMPFS_MAGIC:
      return "tmpfs";
    case OVERLAYFS_SUPER_MAGIC:
      return "overlay";
    default: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "type 0x%lx", static_cast<unsigned long>(s.f_type));
      return buf;
    }
  }
}

uint64_t freeBytes(const fs::path& p) {
  struct statvfs s {};
  if (::statvfs(p.c_str(), &s) != 0) return 0;
  return static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
}

void settle(const fs::path& folder) {
  Fd f = openOrThrow(folder, O_RDONLY | O_DIRECTORY);
  ::syncfs(f.fd);
}

void removeFile(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::string fmtMs(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f ms", s * 1000);
  return buf;
}

std::string fmtS(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", s);
  return buf;
}

// One line of the table.
void row(const std::string& what, const std::string& figure, const std::string& goal, const char* result) {
  std::printf("%-50s %-54s %-18s %s\n", what.c_str(), figure.c_str(), goal.c_str(), result);
  std::fflush(stdout);
}

void note(const std::string& text) {
  std::printf("  note: %s\n", text.c_str());
  std::fflush(stdout);
}

// The scratch folder and the XFS mount in it; unmounted and removed however the run ends.
struct Scratch {
  fs::path root;
  fs::path mountPoint;
  bool mounted = false;

  explicit Scratch(const fs::path& parent) {
    std::string tmpl = (parent / "bench-disk-copy-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw Failure("mkdtemp in " + parent.string() + ": " + std::strerror(errno));
    root = tmpl;
  }
  ~Scratch() {
    unmount();
    std::error_code ec;
    fs::remove_all(root, ec);
    if (ec) std::fprintf(stderr, "could not remove %s: %s\n", root.c_str(), ec.message().c_str());
  }
  void unmount() {
    if (!mounted) return;
    // The loop device was set up with autoclear, so it goes with the mount.
    if (::umount(mountPoint.c_str()) != 0) {
      std::fprintf(stderr, "umount %s: %s; detaching it lazily\n", mountPoint.c_str(), std::strerror(errno));
      ::umount2(mountPoint.c_str(), MNT_DETACH);
    }
    mounted = false;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

// A private mount namespace: the loop mount is invisible to the rest of the machine and goes
// away with this process even when it is killed outright.
bool privateMounts() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Mounts a fresh XFS with reflink on a sparse file; the reason when it cannot.
std::optional<std::string> mountXfs(Scratch& scratch, uint64_t bytes) {
  fs::path backing = scratch.root / "xfs.img";
  scratch.mountPoint = scratch.root / "xfs";
  fs::create_directory(scratch.mountPoint);
  {
    Fd f = openOrThrow(backing, O_WRONLY | O_CREAT | O_EXCL);
    if (::ftruncate(f.fd, static_cast<off_t>(bytes)) != 0)
      return std::string("truncate: ") + std::strerror(errno);
  }
  auto mkfs = Process::run("mkfs.xfs", {"-q", "-f", "-m", "reflink=1", backing.string()}, scratch.root);
  if (mkfs.status != 0)
    return "mkfs.xfs -m reflink=1 failed (" + std::to_string(mkfs.status) + "): " + mkfs.text;
  auto mount = Process::run(
      "mount", {"-t", "xfs", "-o", "loop", backing.string(), scratch.mountPoint.string()}, scratch.root);
  if (mount.status != 0) return "mount -o loop failed (" + std::to_string(mount.status) + "): " + mount.text;
  scratch.mounted = true;
  return std::nullopt;
}

Layout smallLayout(const Layout& big) {
  return {64 * MiB, std::min<uint64_t>(4 * MiB, big.data), std::min<uint64_t>(MiB, big.chunk)};
}

// Put-back of a copy onto the image it replaces, as after a failed update: the big image's
// rename against a small one's on the same file system, in turns, so that the folder fsync's
// wait on the device (the whole of the put-back's time: the link and the rename take a tenth of
// a millisecond) meets the same load from whatever else writes to it. `makeCopy` makes `copy`
// from `disk`.
void putBack(DiskCopy& disk, const fs::path& folder, const Layout& big, int rounds, const std::string& label,
             const std::function<void(const fs::path&, const fs::path&)>& makeCopy) {
  struct Side {
    Layout layout;
    std::string name;
    std::vector<double> times, drops;
    fs::path image() const { return name + ".img"; }
  };
  Side sides[2] = {{big, "putback-big", {}, {}}, {smallLayout(big), "putback-small", {}, {}}};
  for (auto& side : sides) {
    removeFile(folder / side.image());
    writeImage(folder / side.image(), side.layout);
  }
  // More turns than the other cases: each is a millisecond or so, and the median counts.
  const int turns = std::max(7, rounds);
  for (int r = 0; r < turns; ++r) {
    for (auto& side : sides) {
      checkpoint();
      fs::path image = folder / side.image(), copy = folder / (side.name + "-copy.img");
      makeCopy(image, copy);
      settle(folder);
      // As the updater does: the replaced image keeps a second name, dropped later off the loop.
      fs::path replaced = folder / (side.name + "-replaced.img");
      side.times.push_back(seconds([&] { must(disk.replace(copy, image, replaced), "replace"); }));
      side.drops.push_back(seconds([&] { removeFile(replaced); }));
    }
  }
  for (auto& side : sides) removeFile(folder / side.image());
  settle(folder);
  const double tBig = median(sides[0].times), tSmall = median(sides[1].times);
  char figure[96];
  std::snprintf(figure, sizeof figure, "%llu GiB %s vs %llu MiB %s (medians of %d)",
                static_cast<unsigned long long>(big.size / GiB), fmtMs(tBig).c_str(),
                static_cast<unsigned long long>(sides[1].layout.size / MiB), fmtMs(tSmall).c_str(), turns);
  char goal[48];
  std::snprintf(goal, sizeof goal, "<= small + %.0f ms", putBackSlackMs);
  row("put-back (durable rename) on " + label, figure, goal, verdict(tBig <= tSmall + putBackSlackMs / 1000));
  note("slowest put-back: " + fmtMs(*std::max_element(sides[0].times.begin(), sides[0].times.end())) +
       " big, " + fmtMs(*std::max_element(sides[1].times.begin(), sides[1].times.end())) + " small");
  note("dropping the replaced big image afterwards (on a worker, once the guest is up): " +
       fmtMs(median(sides[0].drops)));
}

void liveCopy(DiskCopy& disk, Scratch& scratch, const Layout& l, int rounds) {
  if (!privateMounts()) note("no private mount namespace; the mount is removed on every exit but a kill -9");
  if (auto why = mountXfs(scratch, l.data + l.data / 2 + GiB)) {
    row("live copy on XFS+reflink", "SKIPPED", "", "SKIPPED");
    note("this case was skipped: " + *why);
    return;
  }
  fs::path folder = scratch.mountPoint, image = folder / "disk.img", copy = folder / "disk-copy.img";
  writeImage(image, l);
  std::vector<double> flushes, clones, pauses;
  // Pauses are few and short: more rounds than the full copy's, and the worst one counts.
  int pauseRounds = std::max(5, rounds);
  for (int r = 0; r < pauseRounds; ++r) {
    checkpoint();
    removeFile(copy);
    settle(folder);
    // The guest's last writes before the pause, still in the page cache.
    {
      Fd f = openOrThrow(image, O_WRONLY);
      writeChunk(f.fd, l, static_cast<uint64_t>(r) % l.chunks(), 1000 + r);
    }
    double tFlush = seconds([&] { must(disk.flush(image), "flush"); });
    double tClone = seconds([&] { must(disk.clone(image, copy), "clone"); });
    flushes.push_back(tFlush), clones.push_back(tClone), pauses.push_back(tFlush + tClone);
  }
  if (!sameContent(image, copy)) throw Failure("the clone differs from the image");
  removeFile(copy);
  removeFile(image);
  settle(folder);
  double worst = *std::max_element(pauses.begin(), pauses.end());
  char figure[96];
  std::snprintf(figure, sizeof figure, "%s (median %s: flush %s + clone %s)", fmtMs(worst).c_str(),
                fmtMs(median(pauses)).c_str(), fmtMs(median(flushes)).c_str(), fmtMs(median(clones)).c_str());
  char goal[32];
  std::snprintf(goal, sizeof goal, "worst <= %.0f ms", pauseGoalMs);
  row("live copy on XFS+reflink: pause, worst of " + std::to_string(pauseRounds), figure, goal,
      verdict(worst <= pauseGoalMs / 1000));
  putBack(disk, folder, l, rounds, "xfs (clone)", [&](const fs::path& from, const fs::path& to) {
    removeFile(to);
    must(disk.clone(from, to), "clone");
  });
  scratch.unmount();
}

void stopAndCopy(DiskCopy& disk, const fs::path& folder, const Layout& l, int rounds) {
  std::string fsName = fileSystemName(folder);
  fs::path image = folder / "disk.img", ours = folder / "disk-copy.img", theirs = folder / "disk-cp.img";
  {
    fs::path probe = folder / "probe", probeCopy = folder / "probe-copy";
    if (Status written = Files::writeDurably(probe, "x", 0600); !written)
      throw std::runtime_error(written.message());
    if (disk.clone(probe, probeCopy))
      note(fsName + " here clones, where the updater would not copy; the full copy is timed anyway");
    removeFile(probe), removeFile(probeCopy);
  }
  writeImage(image, l);
  std::vector<double> tOurs, tCp, tCpSynced;
  uint64_t original = blocksOf(image), copied = 0, cpBlocks = 0;
  for (int r = 0; r < rounds; ++r) {
    checkpoint();
    removeFile(ours), removeFile(theirs);
    settle(folder);
    tOurs.push_back(seconds([&] { must(disk.fullCopy(image, ours), "full copy"); }));
    copied = std::max(copied, blocksOf(ours));
    if (r == 0 && !sameContent(image, ours)) throw Failure("the full copy differs from the image");
    checkpoint();
    settle(folder);
    // cp leaves its copy in the page cache; the updater's copy must survive a power loss, so
    // the like-for-like time adds the same file and folder fsyncs.
    double tCopy = 0;
    double tTotal = seconds([&] {
      tCopy = seconds([&] {
        auto cp = Process::run("cp", {"--sparse=always", image.string(), theirs.string()}, folder);
        if (cp.status != 0) throw Failure("cp failed: " + cp.text);
      });
      must(disk.flush(theirs), "fsync of cp's copy");
      if (!Files::syncFolder(folder)) throw Failure("fsync of " + folder.string());
    });
    tCp.push_back(tCopy), tCpSynced.push_back(tTotal);
    cpBlocks = std::max(cpBlocks, blocksOf(theirs));
  }
  removeFile(ours), removeFile(theirs), removeFile(image);
  settle(folder);
  double mOurs = median(tOurs), mCp = median(tCp), mSynced = median(tCpSynced);
  std::string label = "stop-and-copy on " + fsName;
  char goal[32];
  std::snprintf(goal, sizeof goal, "ratio <= %.1f", copyRatioGoal);
  row(label + ": full copy (median of " + std::to_string(rounds) + ")", fmtS(mOurs), "", "");
  char figure[96];
  std::snprintf(figure, sizeof figure, "%s, ratio %.2f", fmtS(mSynced).c_str(), mOurs / mSynced);
  row("  vs cp --sparse=always + fsync (like for like)", figure, goal,
      verdict(mOurs <= copyRatioGoal * mSynced));
  // No goal against cp alone: its copy is still in the page cache when it ends, and the flush
  // that makes ours durable is the difference, measured on the like-for-like row.
  std::snprintf(figure, sizeof figure, "%s, ratio %.2f", fmtS(mCp).c_str(), mOurs / mCp);
  row("  vs cp --sparse=always alone (no fsync)", figure, "", "");
  note("cp's own flush and folder fsync take " + fmtS(mSynced - mCp) +
       " of the like-for-like time; ours is durable when it returns");
  std::snprintf(figure, sizeof figure, "copy %llu vs original %llu (cp %llu)",
                static_cast<unsigned long long>(copied), static_cast<unsigned long long>(original),
                static_cast<unsigned long long>(cpBlocks));
  row("  512-byte blocks used", figure, "copy <= original", verdict(copied <= original));
  putBack(disk, folder, l, rounds, fsName + " (full copy)",
          [&](const fs::path& from, const fs::path& to) { must(disk.fullCopy(from, to), "full copy"); });
}

void onSignal(int) {
  interrupted = 1;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t imageGiB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20;
  uint64_t dataMiB = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  fs::path parent = argc > 3 ? fs::absolute(argv[3]) : fs::read_symlink("/proc/self/exe").parent_path();
  int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  if (imageGiB == 0 || dataMiB == 0 || dataMiB * MiB > imageGiB * GiB) {
    std::fprintf(stderr, "usage: bench_disk_copy [image GiB] [data MiB <= image] [folder] [rounds]\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);

  Layout l{imageGiB * GiB, dataMiB * MiB, 4 * MiB};
  // The folder holds the image and two copies at once, and the XFS file holds about 1.5 images.
  uint64_t room = freeBytes(parent);
  auto need = [](const Layout& x) { return 3 * x.data + (x.data + x.data / 2 + GiB) + GiB; };
  std::string scaled;
  while (need(l) > room && l.data > 64 * MiB) l.data /= 2, l.size /= 2;
  if (l.data != dataMiB * MiB)
    scaled =
        "scaled down for the free space of " + parent.string() + " (" + std::to_string(room / GiB) + " GiB)";
  std::printf("disk copy: %llu GiB sparse image, %llu MiB of data in %llu chunks of %llu MiB%s%s\n",
              static_cast<unsigned long long>(l.size / GiB), static_cast<unsigned long long>(l.data / MiB),
              static_cast<unsigned long long>(l.chunks()), static_cast<unsigned long long>(l.chunk / MiB),
              scaled.empty() ? "" : ", ", scaled.c_str());
  row("case", "figure", "goal", "result");
  auto disk = realDiskCopy();
  try {
    Scratch scratch(parent);
    liveCopy(*disk, scratch, l, rounds);
    stopAndCopy(*disk, scratch.root, l, rounds);
  } catch (const Interrupted&) {
    std::fprintf(stderr, "interrupted; cleaned up\n");
    return 130;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_disk_copy: %s\n", e.what());
    return 1;
  }
  return 0;
}
