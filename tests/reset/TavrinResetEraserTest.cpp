// The eraser run for real in a temporary home: what it waits for, what it erases and
// what it leaves alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/UniqueFd.h"
#include "basics/TavrinShared.h"
#include "guestupdate/TavrinUpdate.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/UserDefaults.h"
#include "reset/TavrinReset.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Looks at the link itself, not its target, so a dangling link still counts as present. The error
// code keeps a failed lookup from throwing.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Replaces the first match and fails the test if there is none. Without that check, a rewording of
// the script would leave the long waits in the test copy unnoticed.
void replaceOnce(std::string& s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
}

// The shipped script with shorter waits: a copy for tests only.
std::string quickScript() {
  std::string s = TavrinResetPlan::helperScript();
  replaceOnce(s, "-gt 900", "-gt 5");
  replaceOnce(s, "sleep 2", "sleep 0.01");
  return s;
}

// A child of the test with exactly this environment.
Process::Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Process::Options options;
  options.argv = args;
  // The child gets nothing of the test's own environment, so PATH, HOME and the rest have to be
  // passed in by whoever needs them.
  options.environment = Process::Environment::exactly(env);
  // Sleeper relies on this: it has no destructor of its own, so a test that ends early still
  // doesn't leave the process behind.
  options.whenDropped = Process::WhenDropped::killAndReap;
  auto launched = Process::launch(options);
  EXPECT_TRUE(launched) << launched.message();
  // The failure is already recorded above, so the caller gets an empty Child and can run on to its
  // own checks.
  if (!launched) return Process::Child();
  return std::move(*launched);
}

// The pid of a process that has come and gone.
pid_t endedPid() {
  // After wait the process is reaped, so its number names no process unless the system hands it
  // out again.
  auto child = spawn({"/bin/true"}, {});
  child.wait();
  return child.pid();
}

// A process that lives until the test ends it.
struct Sleeper {
  // The order of these two members matters: pid is initialised from child, so child has to be
  // declared first.
  Process::Child child = spawn({"/bin/sleep", "60"}, {});
  pid_t pid = child.pid();
  void end() { child.kill(); }
};

class EraserScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // run puts this folder first in PATH, so the script finds the logger written here before the
    // system's own.
    fs::create_directories(dir / "bin");
    // logger stand-in that records its arguments, so the log lines can be read back.
    writeFile(dir / "bin/logger", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$LOGFILE\"\n");
    fs::permissions(dir / "bin/logger", fs::perms::owner_all);
  }
  // Runs the shortened script to its end and returns its exit code: 0 for erased, 3 when a waited
  // process outlived the wait, 4 when something could not be removed. With sh -c, the word after
  // the script becomes $0, so "tavrin-reset" is the name, the pid list is $1 and the targets
  // follow, one argument each.
  int run(const std::string& pids, const std::vector<fs::path>& targets, std::vector<std::string> env = {}) {
    std::vector<std::string> args = {"/bin/sh", "-c", quickScript(), "tavrin-reset", pids};
    for (auto& t : targets) args.push_back(t.string());
    env.push_back("PATH=" + (dir / "bin").string() + ":/usr/bin:/bin");
    env.push_back("LOGFILE=" + (dir / "log").string());
    env.push_back("HOME=" + dir.path().string());
    return spawn(args, env).wait().code;
  }
  std::string logged() { return readFile(dir / "log"); }
  TempDir dir;
};

TEST_F(EraserScript, ErasesNothingWhileAWaitedProcessLives) {
  writeFile(dir / "data/a", "x");
  Sleeper live;
  pid_t gone = endedPid();
  // The list is separated by spaces. The ended pid is passed over and the live one holds
  // everything up, so the script gives up with 3 and the log names only the live one.
  EXPECT_EQ(run(std::to_string(gone) + " " + std::to_string(live.pid), {dir / "data"}), 3);
  EXPECT_EQ(logged(),
            "-t tavrin-reset process " + std::to_string(live.pid) + " did not exit; nothing erased\n");
  EXPECT_EQ(readFile(dir / "data/a"), "x");
}

// A child that has exited but that this test has not reaped: state Z until end().
struct Zombie {
  // Nobody has waited for the child, so its pid and its /proc entry remain after it exits, and
  // they stay until the destructor reaps it.
  Process::Child child = spawn({"/bin/true"}, {});
  pid_t pid = child.pid();
  Zombie() {
    // Bounded, so a child that never gets there can't hang the run; the test then fails on its own
    // check for Z.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (state() != 'Z' && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  char state() const {
    std::string stat = readFile(fs::path("/proc") / std::to_string(pid) / "stat");
    // The line reads: pid, name in brackets, state. A name may itself contain spaces and brackets,
    // so the search is for the last ") ". The state letter is two characters after that bracket,
    // and '?' means it could not be found.
    auto close = stat.rfind(") ");
    return close == std::string::npos ? '?' : stat[close + 2];
  }
  ~Zombie() { child.wait(); }
};

// Gives the second half of a "pid:start" entry. Call it while the process is running or still
// unreaped, since a reaped pid has no start time left to read.
std::string started(pid_t pid) {
  auto t = ProcessInfo::startTime(pid);
  EXPECT_TRUE(t) << pid;
  return t ? std::to_string(*t) : "";
}

TEST_F(EraserScript, WaitsOnlyForAProcessThatStillRunsAsTheOneRecorded) {
  Sleeper live;
  Zombie zombie;
  ASSERT_EQ(zombie.state(), 'Z');
  auto reapedChild = spawn({"/bin/true"}, {});
  const pid_t reaped = reapedChild.pid();
  // Read before wait, because reaping the child takes its start time away.
  std::string reapedStart = started(reaped);
  reapedChild.wait();
  const std::string liveStart = started(live.pid);
  const std::string livePid = std::to_string(live.pid);
  // An entry is "pid" or "pid:start". With a start time, the process must both still run and have
  // begun at that moment. If the live one began at 5000, an entry ending in 5001 means the number
  // has passed to another process, so there is nothing to wait for. A bare pid can't be told apart
  // like that and is waited for as long as it lives.
  struct Case {
    std::string what, waitFor;
    bool waits;
  } cases[] = {
      {"exited, not reaped", std::to_string(zombie.pid) + ":" + started(zombie.pid), false},
      {"exited and reaped", std::to_string(reaped) + ":" + reapedStart, false},
      {"pid now held by another process", livePid + ":" + std::to_string(std::stoull(liveStart) + 1), false},
      {"running", livePid + ":" + liveStart, true},
      {"running, no start time given", livePid, true},
      {"running, after one that is gone",
       std::to_string(zombie.pid) + ":" + started(zombie.pid) + " " + livePid + ":" + liveStart, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The logger appends and an earlier case may have erased the data, so both are put back before
    // each run.
    fs::remove(dir / "log");
    writeFile(dir / "data/a", "x");
    EXPECT_EQ(run(c.waitFor, {dir / "data"}), c.waits ? 3 : 0);
    if (c.waits) {
      EXPECT_EQ(logged(), "-t tavrin-reset process " + livePid + " did not exit; nothing erased\n");
      EXPECT_EQ(readFile(dir / "data/a"), "x");
    } else {
      EXPECT_EQ(logged(), "-t tavrin-reset erased\n");
      EXPECT_FALSE(present(dir / "data"));
    }
  }
}

TEST_F(EraserScript, ErasesAwkwardNamesExactlyAndOnlyAsListed) {
  fs::path area = dir / "area";
  // Names that a shell would split, expand or execute if the script used them unquoted. For
  // example, "area/with space" would fall apart into "area/with" and "space", which is why a
  // neighbour called "with" is among the files that must stay.
  const std::vector<std::string> awkward = {
      "with space",     "quote ' and \" here", "-rf",         "--",       "line\nbreak", "*",
      "$(touch pwned)", "`touch pwned2`",      "back\\slash", "trailing "};
  std::vector<fs::path> targets;
  for (auto& n : awkward) {
    writeFile(area / n / "inner", "gone");
    targets.push_back(area / n);
  }
  // Neighbours whose names are pieces of the awkward ones stay.
  for (auto& n : {"with", "space", "quote", "line", "break", "rf", "back", "trailing", "keep"})
    writeFile(area / n, "stays");
  // Links are removed as links; what they point to stays.
  writeFile(dir / "Documents/precious", "mine");
  // Three kinds of link: one listed itself, one inside a listed folder, and one whose target
  // doesn't exist. Following either of the first two would erase the file in Documents.
  fs::create_symlink(dir / "Documents", area / "link to documents");
  fs::create_directories(area / "dir with link");
  fs::create_symlink(dir / "Documents", area / "dir with link/docs");
  fs::create_symlink(dir / "nowhere", area / "dangling");
  targets.push_back(area / "link to documents");
  targets.push_back(area / "dir with link");
  targets.push_back(area / "dangling");

  // Waits for a process that has already gone, then erases.
  pid_t gone = endedPid();
  EXPECT_EQ(run(std::to_string(gone), targets), 0);
  EXPECT_EQ(logged(), "-t tavrin-reset erased\n");
  for (auto& t : targets) EXPECT_FALSE(present(t)) << t;
  for (auto& n : {"with", "space", "quote", "line", "break", "rf", "back", "trailing", "keep"})
    EXPECT_EQ(readFile(area / n), "stays") << n;
  EXPECT_EQ(readFile(dir / "Documents/precious"), "mine");
  // If one of the names had been run as a command, touch would have left a file called pwned or
  // pwned2.
  for (auto& n : {"pwned", "pwned2"}) {
    EXPECT_FALSE(present(area / n));
    EXPECT_FALSE(present(dir / n));
    EXPECT_FALSE(present(fs::path("/") / n));
  }
}

TEST_F(EraserScript, AnUnremovablePathEndsWithStatus4AfterFourPasses) {
  // This folder is listed ahead of the path that can't be removed and must still go: one failure
  // changes the exit code but doesn't undo or prevent the rest. The empty pid list means there is
  // nothing to wait for.
  writeFile(dir / "removable/x", "x");
  // Nothing, root included, can unlink a file of procfs.
  EXPECT_EQ(run("", {dir / "removable", "/proc/version"}), 4);
  EXPECT_EQ(logged(), "-t tavrin-reset some TavrinOS data could not be erased\n");
  EXPECT_FALSE(present(dir / "removable"));
}

TEST_F(EraserScript, RemovesTheDefaultsDomainsOnlyWhereTheHostAllowsIt) {
  fs::path conf = dir / "conf";
  for (auto& d : TavrinResetPlan::domains) writeFile(conf / d / "defaults.json", "{}");
  // One letter longer than the mvp name, so it shows that folders are matched by their whole name
  // and not by how they begin.
  writeFile(conf / "org.quorvantheon.tavrin.mvpx/defaults.json", "{}");
  writeFile(dir / "x", "x");

  // The XDG rules call for absolute paths, so a relative value is ignored and the folders under
  // conf stay, while the listed target is still erased with status 0.
  EXPECT_EQ(run("", {dir / "x"}, {"XDG_CONFIG_HOME=relative"}), 0);
  for (auto& d : TavrinResetPlan::domains) EXPECT_TRUE(present(conf / d));

  // No targets are listed at all, so whatever disappears here was removed through XDG_CONFIG_HOME
  // alone.
  EXPECT_EQ(run("", {}, {"XDG_CONFIG_HOME=" + conf.string()}), 0);
  for (auto& d : TavrinResetPlan::domains) EXPECT_FALSE(present(conf / d));
  EXPECT_TRUE(present(conf / "org.quorvantheon.tavrin.mvpx/defaults.json"));
}

// The host's own launch, in a temporary home laid out like a user's.
class TavrinResetEraser : public test::HomeFixture {
 protected:
  fs::path h() { return home->path(); }
  fs::path support() { return h() / ".local/share/Tavrin MVP"; }
};

TEST_F(TavrinResetEraser, PlanFromDiskProtectsTheUsersFiles) {
  writeFile(support() / "os/disk.img", "disk");
  writeFile(support() / "files/mine/photo", "mine");
  writeFile(support() / "host-status.json", "{}");
  // The shared folder is configured through this link, while its real place is files/mine inside
  // the support folder. The plan has to resolve the link to see that support/files must be kept.
  fs::create_symlink(support() / "files/mine", h() / "share-link");
  writeFile(support() / "files-folder.json", R"({"path": ")" + (h() / "share-link").string() + R"("})");
  writeFile(h() / ".cache/org.quorvantheon.tavrin.mvp/c", "c");
  writeFile(h() / ".cache/org.quorvantheon.tavrin.mvpx/c", "c");
  writeFile(h() / ".config/org.quorvantheon.tavrin.mvp.host/defaults.json", "{}");
  // Used in the second half, where Documents goes by a localised name.
  writeFile(h() / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");

  auto p = TavrinReset::currentPlan();
  // Because files is kept, the support folder can't be deleted whole; its other entries are listed
  // one by one. The comparison covers the order as well.
  std::vector<fs::path> expected = {support() / "host-status.json", support() / "os",
                                    h() / ".cache/org.quorvantheon.tavrin.mvp",
                                    h() / ".config/org.quorvantheon.tavrin.mvp.host"};
  // files-folder.json sorts before host-status.json
  expected.insert(expected.begin(), support() / "files-folder.json");
  EXPECT_EQ(p.toDelete, expected);
  ASSERT_EQ(p.keep.size(), 1u);
  EXPECT_EQ(p.keep[0].path, support() / "files");
  EXPECT_EQ(p.preferences, h() / ".config");

  // A support directory that is a link into Documents, under either name of Documents.
  for (const char* docs : {"Documents", "Dokumente"}) {
    // Both names are protected on each round, although user-dirs.dirs names only Dokumente: plain
    // Documents counts as well.
    SCOPED_TRACE(docs);
    writeFile(h() / docs / "TavrinData/os/disk.img", "disk");
    fs::create_symlink(h() / docs / "TavrinData", h() / "data-link");
    EXPECT_TRUE(UserDefaults::set(TavrinShared::appBundleID, "DataHome", (h() / "data-link").string()).ok());
    auto q = TavrinReset::currentPlan();
    for (auto& d : q.toDelete) EXPECT_FALSE(TavrinResetPlan::isInside(d, h() / docs)) << d;
    ASSERT_FALSE(q.keep.empty());
    // What is kept is the real folder in Documents, not the link that DataHome points to.
    EXPECT_EQ(q.keep[0], (TavrinResetPlan::Kept{h() / docs / "TavrinData", TavrinResetPlan::keepDocuments}));
    // Has to go before the next round, since create_symlink throws if the name is already taken.
    fs::remove(h() / "data-link");
  }
}

TEST_F(TavrinResetEraser, ADocumentsFolderAtOrAboveTheHomeOrOutsideItCountsAsNone) {
  writeFile(support() / "os/disk.img", "disk");
  writeFile(h() / ".cache/org.quorvantheon.tavrin.mvp/c", "c");
  // Resolves to the home itself, so a check on the spelling of the path alone would miss it.
  fs::create_symlink(h(), h() / "home-link");
  for (std::string docs :
       {std::string("$HOME/"), std::string("$HOME"), std::string("$HOME/.."), std::string("/"),
        h().parent_path().string(), std::string("$HOME/home-link"), std::string("/srv/Documents")}) {
    SCOPED_TRACE(docs);
    writeFile(h() / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + docs + "\"\n");
    auto p = TavrinReset::currentPlan();
    // With no Documents folder to protect, the support folder is listed whole. Had the home or a
    // parent been taken as Documents, everything below it would be kept and nothing erased.
    EXPECT_EQ(p.toDelete, (std::vector<fs::path>{support(), h() / ".cache/org.quorvantheon.tavrin.mvp"}));
    EXPECT_TRUE(p.keep.empty());
  }
}

std::string procFile(pid_t pid, const char* name) {
  return readFile(fs::path("/proc") / std::to_string(pid) / name);
}

// In /proc, cmdline and environ end each entry with a NUL, so "a", NUL, "b", NUL gives a and b.
// Empty entries are kept, and text after the last NUL is dropped.
std::vector<std::string> split0(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// The eraser is a child of the process that adopts orphans: the test becomes that process.
pid_t findEraser() {
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // Process folders have purely numeric names; the check also keeps stoi from throwing on the
    // others.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    std::string stat = procFile(pid, "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    // Two characters after the last bracket is the state letter, which %*c skips; the next number
    // is the parent's pid. Anything that isn't a child of the test is passed over, including a
    // subshell of the eraser, which would show the same arguments.
    if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) != 1 || ppid != ::getpid()) continue;
    auto args = split0(procFile(pid, "cmdline"));
    if (args.size() > 3 && args[0] == "/bin/sh" && args[3] == "tavrin-reset") return pid;
  }
  // Zero is never a pid in /proc, so the caller can use it for "not there yet" and try again.
  return 0;
}

TEST_F(TavrinResetEraser, LaunchesDetachedWithExactlyItsArgumentsAndErases) {
  writeFile(support() / "os/disk.img", "disk");
  writeFile(support() / "logs/host.log", "log");
  writeFile(support() / "files/mine", "mine");
  writeFile(support() / "files-folder.json", R"({"path": ")" + (support() / "files").string() + R"("})");
  writeFile(h() / ".cache/org.quorvantheon.tavrin.mvp/c", "c");
  writeFile(h() / ".cache/other.app/c", "c");
  writeFile(h() / ".local/state/org.quorvantheon.tavrin.mvp.host/s", "s");
  writeFile(h() / "Documents/letter", "mine");
  writeFile(h() / "Tavrin/notes", "mine");

  // Orphaned descendants now get the test as their parent, which findEraser depends on and which
  // lets the test collect the exit status with waitpid.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // Plays the host: its pid is the one the eraser is told to wait for, so the test decides when
  // erasing may begin.
  Sleeper host;
  auto plan = TavrinReset::currentPlan();
  // A descriptor of the host's that a child would inherit unless it is closed for it.
  const fs::path marker = h() / "host-descriptor";
  writeFile(marker, "");
  const int inherited = 57;
  // dup2 creates the copy without the close-on-exec flag, so it would survive into the shell
  // unless the launch closes it. The temporary UniqueFd closes the original at the end of this
  // statement.
  ASSERT_EQ(::dup2(UniqueFd(::open(marker.c_str(), O_RDONLY)).get(), inherited), inherited);
  bool launched = TavrinReset::launchEraser(plan, {host.pid});
  ::close(inherited);
  // Checked only after the descriptor is closed, so a failed launch doesn't leave it open for
  // later tests.
  ASSERT_TRUE(launched);

  pid_t eraser = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polled because the eraser shows up here only once it is running the shell and has become the
  // test's child.
  while (!(eraser = findEraser()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(eraser, 0);

  // The expected command line uses the script as shipped, with its full waits, and the pid in its
  // "pid:start" form, followed by the plan's paths in plan order.
  std::vector<std::string> args = {"/bin/sh", "-c", TavrinResetPlan::helperScript(), "tavrin-reset",
                                   std::to_string(host.pid) + ":" + started(host.pid)};
  for (auto& p : plan.toDelete) args.push_back(p.string());
  EXPECT_EQ(split0(procFile(eraser, "cmdline")), args);
  EXPECT_EQ(split0(procFile(eraser, "environ")),
            (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + h().string(),
                                      "XDG_CONFIG_HOME=" + (h() / ".config").string()}));
  for (const char* fd : {"0", "1", "2"})
    EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(eraser) / "fd" / fd), "/dev/null");
  // None of the host's descriptors (the shell opens short-lived ones of its own while it polls).
  for (auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(eraser) / "fd")) {
    // A descriptor may close between the listing and this read. The error code then gives an empty
    // path, which differs from the marker, instead of an exception.
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(fd.path(), ec), marker) << fd.path();
  }
  EXPECT_FALSE(present(fs::path("/proc") / std::to_string(eraser) / "fd" / std::to_string(inherited)));
  // getsid(0) is the test's own session, so being unequal shows the eraser was detached from it.
  EXPECT_NE(::getsid(eraser), ::getsid(0));  // a session of its own

  // Nothing goes while the host lives.
  EXPECT_TRUE(present(support() / "os/disk.img"));
  // The eraser can go on even before this process is reaped, because an exited process with a
  // matching start time isn't waited for.
  host.end();
  // Stays -1 if the deadline passes, and is -1 as well if a signal ended the eraser, so neither
  // can pass for success.
  int status = -1;
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    // WNOHANG returns at once while the eraser still runs; a blocking wait would ignore the
    // deadline.
    if (::waitpid(eraser, &st, WNOHANG) == eraser) {
      status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_EQ(status, 0);

  for (auto& p :
       {support() / "os", support() / "logs", support() / "files-folder.json",
        h() / ".cache/org.quorvantheon.tavrin.mvp", h() / ".local/state/org.quorvantheon.tavrin.mvp.host"})
    EXPECT_FALSE(present(p)) << p;
  EXPECT_EQ(readFile(support() / "files/mine"), "mine");
  EXPECT_EQ(readFile(h() / ".cache/other.app/c"), "c");
  EXPECT_EQ(readFile(h() / "Documents/letter"), "mine");
  EXPECT_EQ(readFile(h() / "Tavrin/notes"), "mine");
}

TEST_F(TavrinResetEraser, LaunchFailureIsReported) {
  // Process groups and a process that is gone already are not waited for.
  pid_t gone = endedPid();
  pid_t self = ::getpid();
  // Of the four pids only the test's own is left, and it gains its start time. The plan is empty,
  // so no paths follow the pid entry.
  auto l = TavrinReset::eraserLaunch({}, {0, -1, gone, self});
  EXPECT_EQ(l.arguments,
            (std::vector<std::string>{"/bin/sh", "-c", TavrinResetPlan::helperScript(), "tavrin-reset",
                                      std::to_string(self) + ":" + started(self)}));
  // PATH and HOME only. The launch test sees a third entry, XDG_CONFIG_HOME, because its plan
  // names a preferences folder and this one doesn't.
  EXPECT_EQ(l.environment.size(), 2u);
  // Points the launch at a shell that doesn't exist. The false that comes back is what lets a
  // caller report that nothing was erased.
  l.executable = (h() / "no-such-shell").string();
  EXPECT_FALSE(TavrinReset::launchEraser(l));
}

TEST_F(TavrinResetEraser, ResponseFile) {
  loop->advance(0);
  TavrinReset::writeResponse("stopping", std::nullopt, loop->now());
  auto j = TavrinUpdate::json(TavrinReset::responseFile());
  EXPECT_EQ(j["state"], "stopping");
  EXPECT_EQ(j["pid"], ::getpid());
  EXPECT_EQ(j["at"], loop->now());
  EXPECT_FALSE(j.contains("error"));
  // Read and write for the owner and nothing for anyone else, that is mode 0600.
  EXPECT_EQ(fs::status(TavrinReset::responseFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  TavrinReset::writeResponse("refused", "TavrinOS is updating. Reset it after the update finishes.",
                             loop->now());
  j = TavrinUpdate::json(TavrinReset::responseFile());
  // The second write replaced the first answer, and the error key appears now because a reason was
  // given; with nullopt it was left out altogether.
  EXPECT_EQ(j["state"], "refused");
  EXPECT_EQ(j["error"], "TavrinOS is updating. Reset it after the update finishes.");
}

}  // namespace
}  // namespace tavrin
