/*
 * Starts a private systemd user manager in a cgroup below the test's own and talks to it through
 * systemctl. The start checks that the machine can host one, runs a shell script with the cgroup
 * and the systemd program, and hands the manager out only once systemctl gets an answer.
 * Destruction asks for an orderly exit before it clears the cgroup by force.
 */
#include "packaging/UserManager.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/TestEnv.h"

namespace tavrin::test {

namespace fs = std::filesystem;

namespace {

// Where the cgroup2 hierarchy is mounted, empty when it is not.
fs::path cgroup2Mount() {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    auto dash = line.find(" - ");
    // The number of optional fields before the separator varies, so the file system type is found
    // from the dash, not by counting. The mount point is the fifth field in any case.
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    fields >> id >> parent >> device >> root >> mountPoint;
    return mountPoint;
  }
  return {};
}

// This process's cgroup in the cgroup2 hierarchy.
std::string ownCgroup() {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  return {};
}

fs::path systemdProgram() {
  for (const char* p : {"/lib/systemd/systemd", "/usr/lib/systemd/systemd"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

// Kills what is left in the cgroup and removes it with the manager's cgroups below it.
void removeCgroup(const fs::path& cgroup) {
  std::error_code ec;
  if (!fs::exists(cgroup, ec)) return;
  std::ofstream(cgroup / "cgroup.kill") << "1";
  // A cgroup that still holds processes cannot be removed, and the kill takes effect with a delay.
  eventually([&] { return readFile(cgroup / "cgroup.events").find("populated 0") != std::string::npos; }, 10);
  std::vector<fs::path> folders;
  for (auto it = fs::recursive_directory_iterator(cgroup, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory()) folders.push_back(it->path());
  // The walk lists a folder before what is in it, so going backwards removes children first: a,
  // a/b is removed as a/b, a.
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) ::rmdir(f->c_str());
  ::rmdir(cgroup.c_str());
}

}  // namespace

UserManager::UserManager(fs::path cgroup, fs::path scratch)
    : cgroup_(std::move(cgroup)), scratch_(std::move(scratch)) {}

std::unique_ptr<UserManager> UserManager::start(const fs::path& unitFolder, const fs::path& scratch,
                                                std::string& whyNot) {
  const fs::path systemd = systemdProgram();
  const fs::path mount = cgroup2Mount();
  const std::string own = ownCgroup();
  if (::geteuid() != 0)
    whyNot = "A user manager of the test's own needs root here (a mount and a cgroup namespace).";
  else if (systemd.empty())
    whyNot = "systemd is not installed.";
  else if (!haveProgram("unshare") || !haveProgram("systemctl"))
    whyNot = "unshare or systemctl is missing.";
  else if (mount.empty() || own.empty())
    whyNot = "This machine has no cgroup2 hierarchy for a user manager.";
  // whyNot doubles as the verdict, so it must be empty on entry: leftover text would refuse a
  // machine that passes the checks.
  if (!whyNot.empty()) return nullptr;

  static int serial = 0;
  // The leading slash is dropped because joining an absolute path would replace the mount:
  // /sys/fs/cgroup with /a would become /a.
  fs::path cgroup = mount / own.substr(1) /
                    ("tavrin-user-manager-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
  std::unique_ptr<UserManager> manager(new UserManager(cgroup, scratch));
  const fs::path script = fs::path(TAVRIN_SOURCE_DIR) / "tests/packaging/user-manager.sh";
  // The colon that ends SYSTEMD_UNIT_PATH makes systemd append its usual unit folders; without it
  // only unitFolder would be searched.
  manager->process_ = std::make_unique<ChildProcess>(
      "/bin/sh", std::vector<std::string>{script.string(), cgroup.string(), systemd.string()},
      std::vector<std::string>{"SYSTEMD_UNIT_PATH=" + unitFolder.string() + ":",
                               "SYSTEMD_LOG_TARGET=console"},
      scratch / "user-manager.log");
  bool answers = eventually(
      [&] {
        if (!manager->process_->running()) return false;
        Ran r = manager->systemctl({"is-system-running"}, 10);
        // The text decides, not the exit status: is-system-running also exits nonzero for a
        // manager that answers "starting" or "degraded".
        return !r.output.empty() && r.output.find("Failed to connect") == std::string::npos;
      },
      20);
  if (!answers) {
    // The log is read while the manager exists; returning null then destroys it, which also
    // removes the cgroup.
    whyNot = "systemd --user did not start here: " + manager->log();
    return nullptr;
  }
  return manager;
}

UserManager::~UserManager() {
  if (process_ && process_->running()) {
    systemctl({"exit"}, 10);
    process_->waitExit(30);
  }
  process_.reset();
  removeCgroup(cgroup_);
}

Ran UserManager::systemctl(const std::vector<std::string>& args, double timeoutSeconds) {
  std::vector<std::string> argv = {"systemctl", "--user", "--no-pager"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, scratch_, timeoutSeconds);
}

std::string UserManager::property(const std::string& unit, const std::string& name) {
  std::string value = systemctl({"show", "-p", name, "--value", unit}, 20).output;
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

std::string UserManager::log() {
  return readFile(scratch_ / "user-manager.log");
}

}  // namespace tavrin::test
