#include "QemuImage.h"

#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "InitrdPlan.h"

extern char** environ;

namespace tavrin::guest::QemuImage {

namespace fs = std::filesystem;

namespace {

Result<std::string> readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::error(path.string() + ": cannot read");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Status writeAll(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return Status::error(path.string() + ": cannot write");
  return Status::OK();
}

// Runs argv without a shell: standard input from `in`, standard output to `out`, in `folder`.
Status runTool(const std::vector<std::string>& argv, const fs::path& in, const fs::path& out,
               const fs::path& folder) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Status::error(argv[0] + ": " + std::strerror(rc), rc);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Status::error(argv[0] + " failed");
  return Status::OK();
}

std::vector<std::string> kernelVersions() {
  std::vector<std::string> versions;
  std::error_code ec;
  // With ec, a missing /boot gives an empty loop instead of an exception, which kernelInstalled()
  // turns into false.
  for (auto& e : fs::directory_iterator("/boot", ec)) {
    std::string name = e.path().filename().string();
    // A kernel is usable with its modules, which the initrd takes.
    if (name.rfind("vmlinuz-", 0) == 0 &&
        fs::exists(fs::path("/usr/lib/modules") / name.substr(8) / "modules.dep", ec))
      versions.push_back(name.substr(8));
  }
  return versions;
}

// The newest installed kernel by version order, e.g. /boot/vmlinuz-6.1.0-58-amd64.
Result<std::pair<fs::path, std::string>> newestKernel() {
  std::vector<std::string> versions = kernelVersions();
  if (versions.empty()) return Status::error("no kernel in /boot (install linux-image-amd64)");
  std::sort(versions.begin(), versions.end(), [](const std::string& a, const std::string& b) {
    return ::strverscmp(a.c_str(), b.c_str()) < 0;
  });
  return std::pair{fs::path("/boot") / ("vmlinuz-" + versions.back()), versions.back()};
}

// The binary that becomes /init: a plain build beside this one when there is one (an
// instrumented binary cannot start before /proc is mounted), else this program.
fs::path initBinary() {
  fs::path self = fs::read_symlink("/proc/self/exe");
  fs::path plain = self.parent_path() / "tavrin-guest-init";
  std::error_code ec;
  return fs::is_regular_file(plain, ec) ? plain : self;
}

void copyInto(const fs::path& staging, const fs::path& absolute, const fs::path& source) {
  // relative_path() drops the leading slash: staging / "/lib/x.so" would be just /lib/x.so, and
  // the copy would land outside the staging tree.
  fs::path target = staging / absolute.relative_path();
  fs::create_directories(target.parent_path());
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
}

// boot/vmlinux: the kernel inside the newest bzImage, uncompressed. The version of its modules.
Result<std::string> writeKernel(const fs::path& bootDir) {
  auto newest = newestKernel();
  if (!newest) return newest.status();
  auto [kernel, version] = *newest;
  auto bzImage = readAll(kernel);
  if (!bzImage) return bzImage.status();
  auto payload = InitrdPlan::bzImagePayload(*bzImage);
  if (!payload) return Status::error(kernel.string() + ": not a bzImage with a payload");
  auto vmlinux = InitrdPlan::inflateXz(*payload);
  if (!vmlinux) return Status::error(kernel.string() + ": the payload is not XZ or does not inflate");
  if (Status written = writeAll(bootDir / "vmlinux", *vmlinux); !written) return written;
  return version;
}

// /init in the staging tree, and the libraries and loader it needs.
Status stageInit(const fs::path& work, const fs::path& staging) {
  fs::path init = initBinary();
  for (auto dir : {"dev", "proc", "sys", "tmp", "run", "etc"}) fs::create_directories(staging / dir);
  fs::copy_file(init, staging / "init");
  fs::permissions(staging / "init", fs::perms(0755));
  // Debug information is most of the size of a program built with it (an installed one has
  // none), and the kernel unpacks every byte of the initrd at each boot.
  if (Status stripped =
          runTool({"strip", "--strip-all", (staging / "init").string()}, "/dev/null", "/dev/null", {});
      !stripped)
    std::fprintf(stderr,
                 "tavrin-guest: %s (strip comes with binutils), so /init goes into the initrd as it is, "
                 "with any debug information it carries\n",
                 stripped.message().c_str());

  if (Status listed = runTool({"ldd", init.string()}, "/dev/null", work / "ldd.txt", {}); !listed)
    return listed;
  auto ldd = readAll(work / "ldd.txt");
  if (!ldd) return ldd.status();
  for (auto& lib : InitrdPlan::lddFiles(*ldd)) copyInto(staging, lib, lib);
  return Status::OK();
}

// The modules the guest loads, in the staging tree, and their list in load order.
Status stageModules(const fs::path& staging, const std::string& version) {
  fs::path modules = fs::path("/usr/lib/modules") / version;
  std::string builtin;
  if (fs::exists(modules / "modules.builtin")) {
    auto read = readAll(modules / "modules.builtin");
    if (!read) return read.status();
    builtin = std::move(*read);
  }
  auto modulesDep = readAll(modules / "modules.dep");
  if (!modulesDep) return modulesDep.status();
  auto order = InitrdPlan::moduleLoadOrder(*modulesDep, InitrdPlan::wantedModules(), builtin);
  if (!order) return order.status();
  for (auto& rel : *order) copyInto(staging, fs::path("/lib/modules") / version / rel, modules / rel);
  return writeAll(staging / fs::path(moduleListPath).relative_path(),
                  InitrdPlan::moduleList(*modulesDep, *order, (fs::path("/lib/modules") / version).string()));
}

// boot/initrd from the staging tree in work, renamed into place once whole.
Status writeInitrd(const fs::path& bootDir, const fs::path& work, const std::string& version) {
  const fs::path staging = work / "root";
  if (Status staged = stageInit(work, staging); !staged) return staged;
  if (Status staged = stageModules(staging, version); !staged) return staged;
  std::string names;
  for (auto& e : fs::recursive_directory_iterator(staging))
    names += fs::relative(e.path(), staging).string() + "\n";
  if (Status written = writeAll(work / "names.txt", names); !written) return written;
  if (Status packed = runTool({"cpio", "-o", "-H", "newc", "-R", "0:0", "--quiet"}, work / "names.txt",
                              work / "initrd", staging);
      !packed)
    return packed;
  fs::rename(work / "initrd", bootDir / "initrd");
  return Status::OK();
}

}  // namespace

bool kernelInstalled() {
  return !kernelVersions().empty();
}

Status writeBootFiles(const fs::path& bootDir) {
  std::string tmpl = (bootDir / ".initrd-XXXXXX").string();
  bool madeWork = false;
  Status written;
  try {
    auto version = writeKernel(bootDir);
    if (!version) return version.status();
    if (!::mkdtemp(tmpl.data())) return Status::error(std::string("mkdtemp: ") + std::strerror(errno), errno);
    madeWork = true;
    written = writeInitrd(bootDir, tmpl, *version);
  } catch (const std::exception& e) {
    written = statusFrom(e);  // std::filesystem's, while the files are copied
  }
  std::error_code ec;
  if (madeWork) fs::remove_all(tmpl, ec);
  return written;
}

}  // namespace tavrin::guest::QemuImage
