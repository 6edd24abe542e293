/*
 * Builds a guest image folder from command-line arguments, which are checked first, so a bad call
 * writes no file. Then come the manifest, the boot files (from QemuImage for "qemu", short text
 * files for "simulated") and last the disk, whose first state DiskState writes into a temporary
 * file that is renamed to disk.img. The helpers report failure by throwing, and makeImage turns
 * that into a message and a status of 1.
 */
#include "Image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "DiskState.h"
#include "QemuImage.h"

namespace tavrin::guest {

namespace fs = std::filesystem;

namespace {
// 2 GiB, 2147483648 bytes; the LL suffix matters, as 2 << 30 does not fit a 32-bit int.
constexpr off_t kDiskSize = 2LL << 30;  // sparse: only the header region takes space

// The image is whole only once disk.img is renamed into place (last), so the small files
// need no atomic replacement of their own.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the test, because buffered text may fail to be written only at the flush; the
  // stream's state then shows it.
  out.close();
  if (!out) throw std::runtime_error(path.string() + ": cannot write");
  fs::permissions(path, fs::perms(0644));
}

// Cuts at each dot and wants digits in every piece: "1.2.3" passes, "1.2" has two pieces, and
// "1.2." fails on the empty piece after its last dot.
bool threeNumbers(const std::string& version) {
  int pieces = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = version.find('.', start);
    std::string piece = version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos) return false;
    ++pieces;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return pieces == 3;
}

int usage() {
  std::fprintf(stderr,
               "usage: tavrin-guest make-image DIR --version V [--machine auto|simulated|qemu] [--offer W] "
               "[--memory-mib N] "
               "[--force]\n");
  return 2;
}
}  // namespace

// Returns 2 for a bad command line, 1 when a disk is already there or a step fails, 0 once the
// image is complete.
int makeImage(const std::vector<std::string>& args) {
  std::string dir, version, offer, machine = "auto";
  long long memory = 4096;
  bool force = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--force") {
      force = true;
    } else if (args[i] == "--version" && i + 1 < args.size()) {
      version = args[++i];
    } else if (args[i] == "--machine" && i + 1 < args.size()) {
      machine = args[++i];
    } else if (args[i] == "--offer" && i + 1 < args.size()) {
      offer = args[++i];
    } else if (args[i] == "--memory-mib" && i + 1 < args.size()) {
      try {
        memory = std::stoll(args[++i]);
      } catch (const std::exception&) {
        return usage();
      }
    } else if (dir.empty() && args[i].rfind("--", 0) != 0) {
      dir = args[i];
    } else {
      // Also reached by an option that lacks its value, since the tests above need a following
      // argument, and by a second folder name.
      return usage();
    }
  }
  if (dir.empty() || version.empty() || memory <= 0) return usage();
  // The host runs only a disk whose version is three dotted numbers without a cold upgrade.
  if (!threeNumbers(version))
    std::fprintf(
        stderr,
        "tavrin-guest: version %s is not three dotted numbers, so the host takes the image for a legacy "
        "disk that needs a cold upgrade\n",
        version.c_str());
  if (machine != "auto" && machine != "simulated" && machine != "qemu") return usage();
  // Both machines boot an image with a real kernel: "auto" writes one whenever one is installed.
  if (machine == "auto") {
    // Settles "auto" here, so the code below meets only "qemu" or "simulated".
    if (QemuImage::kernelInstalled()) {
      machine = "qemu";
    } else {
      machine = "simulated";
      std::fprintf(stderr,
                   "tavrin-guest: no kernel in /boot, so the image boots the simulated machine only\n");
    }
  }
  fs::path root(dir);
  std::error_code ec;
  // An existing disk is somebody's data.
  if (!force && fs::exists(root / "disk.img", ec)) {
    std::fprintf(stderr, "tavrin-guest: %s already holds a disk image (use --force to replace it)\n",
                 dir.c_str());
    return 1;
  }
  try {
    fs::create_directories(root / "boot");
    nlohmann::json manifest = {{"version", version}, {"memoryMiB", memory}};
    writeFile(root / "manifest.json", manifest.dump(2) + "\n");
    if (machine == "qemu") {
      QemuImage::writeBootFiles(fs::absolute(root / "boot"));
    } else {
      writeFile(root / "boot" / "vmlinux", "TAVRIN-GUEST-KERNEL 1\n");
      writeFile(root / "boot" / "initrd", "TAVRIN-GUEST-INITRD 1\n");
    }
    fs::path disk = root / "disk.img";
    // In the same folder as disk.img, so the rename stays within one file system and swaps the
    // file in a single step.
    fs::path tmp = root / ".disk.img.new";
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error(tmp.string() + ": " + std::strerror(errno));
    try {
      if (::ftruncate(fd, kDiskSize) != 0)
        throw std::runtime_error(std::string("ftruncate: ") + std::strerror(errno));
      nlohmann::json state = {{"version", version}, {"bootCount", 0}};
      if (!offer.empty()) state["offer"] = offer;
      DiskState::write(fd, state);
    } catch (...) {
      ::close(fd);
      ::unlink(tmp.c_str());
      // Passed on to the outer handler, which prints the reason; here only the descriptor and the
      // unfinished file are cleared away.
      throw;
    }
    ::close(fd);
    fs::rename(tmp, disk);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavrin-guest: cannot make the image in %s: %s\n", dir.c_str(), e.what());
    return 1;
  }
  std::printf("made TavrinOS %s image in %s%s\n", version.c_str(), dir.c_str(),
              offer.empty() ? "" : (" (offering " + offer + ")").c_str());
  return 0;
}

}  // namespace tavrin::guest
