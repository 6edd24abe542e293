#pragma once
// Folders, OS folders and small mounted volumes for the backup's tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace tavrin::backup::test {

namespace fs = std::filesystem;

constexpr off_t kMiB = 1 << 20;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tavrin-backup-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

inline void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline off_t allocated(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_blocks * 512;
}

// A disk image of `size` MiB with `dataMiB` MiB of data at its start, a block in the middle
// and its last byte; holes elsewhere.
inline void makeSparseDisk(const fs::path& p, off_t size = 64, off_t dataMiB = 1) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::string block(kMiB, 'a');
  for (off_t i = 0; i < dataMiB; ++i) ASSERT_EQ(::pwrite(fd, block.data(), block.size(), i * kMiB), kMiB);
  std::string other(kMiB / 2, 'b');
  ASSERT_EQ(::pwrite(fd, other.data(), other.size(), size / 2 * kMiB), kMiB / 2);
  ASSERT_EQ(::pwrite(fd, "z", 1, size * kMiB - 1), 1);
  ::close(fd);
}

// An OS folder as the host keeps it, with its disk lock.
inline void makeOsFolder(const fs::path& os, off_t diskMiB = 64, off_t dataMiB = 1) {
  fs::create_directories(os / "boot");
  makeSparseDisk(os / "disk.img", diskMiB, dataMiB);
  writeFile(os / "manifest.json", "{\"version\":\"0.4.0\",\"memoryMiB\":512}");
  writeFile(os / "boot/vmlinux", std::string(4096, 'k'));
  writeFile(os / "boot/initrd", std::string(8192, 'i'));
  writeFile(os / "mac-address", "52:54:00:12:34:56\n");
  writeFile(os / "disk-owner.lock", "");
}

// A small file system mounted for one test: tmpfs of a given size, or XFS with reflink on a
// loop device. Only root can mount; `why` says what is missing otherwise.
class Volume {
 public:
  static std::unique_ptr<Volume> tmpfs(const std::string& size, bool readOnly = false) {
    auto v = std::unique_ptr<Volume>(new Volume);
    if (!v->root()) return v;
    std::string options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", v->mount.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, options.c_str()) != 0) {
      v->why = "tmpfs could not be mounted";
      return v;
    }
    v->mounted = true;
    return v;
  }
  static std::unique_ptr<Volume> xfs() {
    auto v = std::unique_ptr<Volume>(new Volume);
    if (!v->root()) return v;
    const fs::path image = v->dir / "xfs.img";
    std::string cmd = "truncate -s 300M '" + image.string() + "' && mkfs.xfs -q -m reflink=1 '" +
                      image.string() + "' >/dev/null 2>&1 && mount -o loop '" + image.string() + "' '" +
                      v->mount.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      v->why = "could not make and mount an XFS file system with reflink on a loop device";
      return v;
    }
    v->mounted = true;
    return v;
  }
  ~Volume() {
    if (mounted) ::umount2(mount.c_str(), MNT_DETACH);
  }
  // Makes the mounted volume read-only.
  bool remountReadOnly() {
    return ::mount(nullptr, mount.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

  TempDir dir;
  fs::path mount = dir / "mnt";
  bool mounted = false;
  std::string why;

 private:
  Volume() { fs::create_directories(mount); }
  bool root() {
    if (::geteuid() == 0) return true;
    why = "not root, so nothing can be mounted";
    return false;
  }
};

// The entries of a folder, by name.
inline size_t entries(const fs::path& folder) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

}  // namespace tavrin::backup::test
