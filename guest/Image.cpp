#include "Image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "DiskState.h"
#include "QemuImage.h"
#include "base/JsonFile.h"

namespace tavrin::guest {

namespace fs = std::filesystem;

namespace {
// 2 GiB, 2147483648 bytes; the LL suffix matters, as 2 << 30 does not fit a 32-bit int.
constexpr off_t kDiskSize = 2LL << 30;  // sparse: only the header region takes space

// The image is whole only once disk.img is renamed into place (last), so the boot files need
// no atomic replacement of their own.
Status writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return Status::error(path.string() + ": cannot write");
  std::error_code ec;
  fs::permissions(path, fs::perms(0644), ec);
  if (ec) return Status::error(fs::filesystem_error("cannot set permissions", path, ec).what(), ec.value());
  return Status::OK();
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

// What make-image was asked for.
struct ImageRequest {
  std::string dir, version, offer, machine = "auto";
  long long memory = 4096;
  bool force = false;
};

// The arguments, or none when they do not make a request.
std::optional<ImageRequest> parseArguments(const std::vector<std::string>& args) {
  ImageRequest r;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--force") {
      r.force = true;
    } else if (args[i] == "--version" && i + 1 < args.size()) {
      r.version = args[++i];
    } else if (args[i] == "--machine" && i + 1 < args.size()) {
      r.machine = args[++i];
    } else if (args[i] == "--offer" && i + 1 < args.size()) {
      r.offer = args[++i];
    } else if (args[i] == "--memory-mib" && i + 1 < args.size()) {
      try {
        r.memory = std::stoll(args[++i]);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    } else if (r.dir.empty() && args[i].rfind("--", 0) != 0) {
      r.dir = args[i];
    } else {
      return std::nullopt;
    }
  }
  if (r.dir.empty() || r.version.empty() || r.memory <= 0) return std::nullopt;
  return r;
}

// Both machines boot an image with a real kernel: "auto" writes one whenever one is
// installed. False for a machine not known.
bool chooseMachine(std::string& machine) {
  if (machine != "auto" && machine != "simulated" && machine != "qemu") return false;
  if (machine == "auto") {
    if (QemuImage::kernelInstalled()) {
      machine = "qemu";
    } else {
      machine = "simulated";
      std::fprintf(stderr,
                   "tavrin-guest: no kernel in /boot, so the image boots the simulated machine only\n");
    }
  }
  return true;
}

// The sparse disk with its state, renamed into place last.
Status writeDisk(const fs::path& root, const ImageRequest& r) {
  fs::path disk = root / "disk.img";
  fs::path tmp = root / ".disk.img.new";
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Status::error(tmp.string() + ": " + std::strerror(errno), errno);
  Status written;
  if (::ftruncate(fd, kDiskSize) != 0) {
    written = Status::error(std::string("ftruncate: ") + std::strerror(errno), errno);
  } else {
    nlohmann::json state = {{"version", r.version}, {"bootCount", 0}};
    if (!r.offer.empty()) state["offer"] = r.offer;
    written = DiskState::write(fd, state);
  }
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  std::error_code ec;
  fs::rename(tmp, disk, ec);
  if (ec) return Status::error(fs::filesystem_error("cannot rename", tmp, disk, ec).what(), ec.value());
  return Status::OK();
}

// The manifest, the boot files of the machine, then the disk.
Status writeImage(const fs::path& root, const ImageRequest& r) {
  try {
    fs::create_directories(root / "boot");
    nlohmann::json manifest = {{"version", r.version}, {"memoryMiB", r.memory}};
    Status written = JsonFile::write(manifest, root / "manifest.json",
                                     {0644, JsonFile::Layout::prettyLine, JsonFile::BadText::fail});
    if (written && r.machine == "qemu") {
      written = QemuImage::writeBootFiles(fs::absolute(root / "boot"));
    } else if (written) {
      written = writeFile(root / "boot" / "vmlinux", "TAVRIN-GUEST-KERNEL 1\n");
      if (written) written = writeFile(root / "boot" / "initrd", "TAVRIN-GUEST-INITRD 1\n");
    }
    if (!written) return written;
  } catch (const std::exception& e) {
    return statusFrom(e);  // std::filesystem's
  }
  return writeDisk(root, r);
}
}  // namespace

int makeImage(const std::vector<std::string>& args) {
  auto request = parseArguments(args);
  if (!request) return usage();
  ImageRequest& r = *request;
  // The host runs only a disk whose version is three dotted numbers without a cold upgrade.
  if (!threeNumbers(r.version))
    std::fprintf(
        stderr,
        "tavrin-guest: version %s is not three dotted numbers, so the host takes the image for a legacy "
        "disk that needs a cold upgrade\n",
        r.version.c_str());
  if (!chooseMachine(r.machine)) return usage();
  fs::path root(r.dir);
  std::error_code ec;
  // An existing disk is somebody's data.
  if (!r.force && fs::exists(root / "disk.img", ec)) {
    std::fprintf(stderr, "tavrin-guest: %s already holds a disk image (use --force to replace it)\n",
                 r.dir.c_str());
    return 1;
  }
  if (Status made = writeImage(root, r); !made) {
    std::fprintf(stderr, "tavrin-guest: cannot make the image in %s: %s\n", r.dir.c_str(),
                 made.message().c_str());
    return 1;
  }
  std::printf("made TavrinOS %s image in %s%s\n", r.version.c_str(), r.dir.c_str(),
              r.offer.empty() ? "" : (" (offering " + r.offer + ")").c_str());
  return 0;
}

}  // namespace tavrin::guest
