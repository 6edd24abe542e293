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
#include <stdexcept>

#include "InitrdPlan.h"

extern char** environ;

namespace tavrin::guest::QemuImage {

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path.string() + ": cannot read");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeAll(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error(path.string() + ": cannot write");
}

// Runs argv without a shell: standard input from `in`, standard output to `out`, in `folder`.
void runTool(const std::vector<std::string>& argv, const fs::path& in, const fs::path& out,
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
  if (rc != 0) throw std::runtime_error(argv[0] + ": " + std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
}

std::vector<std::string> kernelVersions() {
  std::vector<std::string> versions;
  std::error_code ec;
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
std::pair<fs::path, std::string> newestKernel() {
  std::vector<std::string> versions = kernelVersions();
  if (versions.empty()) throw std::runtime_error("no kernel in /boot (install linux-image-amd64)");
  std::sort(versions.begin(), versions.end(), [](const std::string& a, const std::string& b) {
    return ::strverscmp(a.c_str(), b.c_str()) < 0;
  });
  return {fs::path("/boot") / ("vmlinuz-" + versions.back()), versions.back()};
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
  fs::path target = staging / absolute.relative_path();
  fs::create_directories(target.parent_path());
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
}

}  // namespace

bool kernelInstalled() {
  return !kernelVersions().empty();
}

void writeBootFiles(const fs::path& bootDir) {
  auto [kernel, version] = newestKernel();
  const std::string bzImage = readAll(kernel);
  auto payload = InitrdPlan::bzImagePayload(bzImage);
  if (!payload) throw std::runtime_error(kernel.string() + ": not a bzImage with a payload");
  auto vmlinux = InitrdPlan::inflateXz(*payload);
  if (!vmlinux) throw std::runtime_error(kernel.string() + ": the payload is not XZ or does not inflate");
  writeAll(bootDir / "vmlinux", *vmlinux);

  std::string tmpl = (bootDir / ".initrd-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  fs::path work(tmpl), staging = work / "root";
  try {
    fs::path init = initBinary();
    for (auto dir : {"dev", "proc", "sys", "tmp", "run", "etc"}) fs::create_directories(staging / dir);
    fs::copy_file(init, staging / "init");
    fs::permissions(staging / "init", fs::perms(0755));
    // Debug information is most of the size of a program built with it (an installed one has
    // none), and the kernel unpacks every byte of the initrd at each boot.
    try {
      runTool({"strip", "--strip-all", (staging / "init").string()}, "/dev/null", "/dev/null", {});
    } catch (const std::exception& e) {
      std::fprintf(stderr,
                   "tavrin-guest: %s (strip comes with binutils), so /init goes into the initrd as it is, "
                   "with any debug information it carries\n",
                   e.what());
    }

    runTool({"ldd", init.string()}, "/dev/null", work / "ldd.txt", {});
    for (auto& lib : InitrdPlan::lddFiles(readAll(work / "ldd.txt"))) copyInto(staging, lib, lib);

    fs::path modules = fs::path("/usr/lib/modules") / version;
    std::string builtin;
    if (fs::exists(modules / "modules.builtin")) builtin = readAll(modules / "modules.builtin");
    const std::string modulesDep = readAll(modules / "modules.dep");
    auto order = InitrdPlan::moduleLoadOrder(modulesDep, InitrdPlan::wantedModules(), builtin);
    for (auto& rel : order) copyInto(staging, fs::path("/lib/modules") / version / rel, modules / rel);
    writeAll(staging / fs::path(moduleListPath).relative_path(),
             InitrdPlan::moduleList(modulesDep, order, (fs::path("/lib/modules") / version).string()));

    std::string names;
    for (auto& e : fs::recursive_directory_iterator(staging))
      names += fs::relative(e.path(), staging).string() + "\n";
    writeAll(work / "names.txt", names);
    fs::path initrd = bootDir / "initrd";
    runTool({"cpio", "-o", "-H", "newc", "-R", "0:0", "--quiet"}, work / "names.txt", work / "initrd",
            staging);
    fs::rename(work / "initrd", initrd);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(work, ec);
    throw;
  }
  std::error_code ec;
  fs::remove_all(work, ec);
}

}  // namespace tavrin::guest::QemuImage
