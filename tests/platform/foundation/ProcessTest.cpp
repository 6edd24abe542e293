/*
 * Launches real programs and compares what they print, how they end and who may reap them with the
 * options asked for. The usual path is to fill Options, launch, then collect, wait or kill through
 * the returned child handle; raw waitpid and waitid calls show whether a child is still this
 * process's to reap, and /proc supplies its parent, session and state. The remaining tests cover
 * the run and output shortcuts, the desktop opener, byte count texts, and the rewriting of options
 * for programs opened for the user, which depends on an environment variable that its test sets
 * and clears.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include "base/ByteCount.h"
#include "base/UniqueFd.h"
#include "platform/desktop/Workspace.h"
#include "platform/dispatch/VirtualRunLoop.h"
#include "platform/foundation/Process.h"
#include "support/HostProcess.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// The fields of /proc/<pid>/stat that say whose child a process is and in which session.
struct Stat {
  // All zeros mean that the text could not be parsed.
  pid_t pid = 0, ppid = 0, sid = 0;
};
Stat parseStat(const std::string& text) {
  Stat s;
  // The command name sits in parentheses and may itself hold spaces or a ')', so the later fields
  // are counted from the last one. For "12 (cat) S 10 12 9", head yields pid 12, and rest starts
  // two characters on, at "S", giving parent 10, group 12 and session 9.
  auto close = text.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream head(text.substr(0, close)), rest(text.substr(close + 2));
  char state;
  pid_t pgrp;
  head >> s.pid;
  rest >> state >> s.ppid >> pgrp >> s.sid;
  return s;
}

// A descriptor of the test that every child would inherit if nothing closed it.
UniqueFd inheritable() {
  UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // F_DUPFD gives the lowest free number from 100 up with close-on-exec off, whatever the original
  // has, so this copy would cross an exec. The high number keeps it apart from the 3 and 7 that
  // the descriptor cases expect.
  return UniqueFd(::fcntl(null.get(), F_DUPFD, 100));
}

// Runs one program per option and takes the child's own output as the account of what it received.
// The inheritable descriptor, the blocked SIGUSR1 and the ignored SIGUSR2 are in place for the
// whole table, so a launch has to undo them even where a case asks for nothing special.
TEST(Process, LaunchOptions) {
  test::TempDir d;
  UniqueFd leak = inheritable();
  ASSERT_GE(leak.get(), 100);
  // Without this precondition the descriptor cases would pass even if launch closed nothing.
  ASSERT_EQ(::fcntl(leak.get(), F_GETFD) & FD_CLOEXEC, 0);
  fs::create_directories(d / "bin");
  test::writeFile(d / "bin/tavrin-test-tool", "#!/bin/sh\nprintf found\n");
  fs::permissions(d / "bin/tavrin-test-tool", fs::perms::owner_all);
  UniqueFd passedRead, passedWrite;
  ASSERT_TRUE(openPipe(passedRead, passedWrite));
  // A variable of ours for a child's additions to replace.
  ASSERT_NE(::getenv("PATH"), nullptr);

  // A null set leaves the options at their defaults. A check takes the place of the comparison
  // with output, for programs whose text holds a pid that is not known beforehand.
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::function<void(Process::Options&)> set;
    std::string output;  // what its standard output must be
    std::function<void(const std::string& output)> check = nullptr;
  };
  const std::string self = std::to_string(::getpid());
  const std::string session = std::to_string(::getsid(0));
  Case cases[] = {
      // ls holds its own descriptor 3 on the folder it lists.
      {"only the standard streams", {"/bin/ls", "/proc/self/fd"}, nullptr, "0\n1\n2\n3\n"},
      {"a descriptor asked for, at its number",
       {"/bin/sh", "-c", "ls /proc/self/fd; echo passed >&7"},
       [&](Process::Options& o) {
         // The pair is this process's descriptor, then the number it gets in the child. The parent
         // keeps its own copy of the write end, which matters when the pipe is read after the
         // table.
         o.descriptors = {{passedWrite.get(), 7}};
       },
       "0\n1\n2\n3\n7\n"},
      {"captured output and error",
       {"/bin/sh", "-c", "echo out; echo err >&2"},
       [](Process::Options& o) { o.error = Process::Stream::capture(); },
       "out\n"},
      {"input on the null device", {"/bin/readlink", "/proc/self/fd/0"}, nullptr, "/dev/null\n"},
      {"input captured",
       {"/bin/cat"},
       [](Process::Options& o) { o.input = Process::Stream::capture(); },
       "typed"},
      {"exactly this environment",
       {"/usr/bin/env"},
       [](Process::Options& o) {
         o.environment = Process::Environment::exactly({"A=1", "B=two words"});
       },
       "A=1\nB=two words\n"},
      {"ours with additions replacing",
       {"/bin/sh", "-c", "env | grep -c '^PATH='; echo $PATH $EXTRA"},
       [](Process::Options& o) {
         // The count of PATH lines must be 1: an addition appended beside the inherited entry
         // would give 2, and which one wins would then depend on the reader.
         o.environment = Process::Environment::inherited({"PATH=/usr/bin:/bin:/tavrin-theirs", "EXTRA=1"});
       },
       "1\n/usr/bin:/bin:/tavrin-theirs 1\n"},
      {"a name looked up in the child's PATH",
       {"tavrin-test-tool"},
       [&](Process::Options& o) {
         // The tool's folder is on this process's PATH nowhere, so a lookup there would fail; the
         // search must also go on past the missing /nowhere.
         o.environment = Process::Environment::exactly({"PATH=/nowhere:" + (d / "bin").string()});
       },
       "found"},
      {"the working folder",
       {"/bin/pwd"},
       [&](Process::Options& o) { o.folder = d.path(); },
       fs::canonical(d.path()).string() + "\n"},
      {"no signal blocked or ignored",
       {"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"},
       nullptr,
       "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"},
      {"our session, our child",
       {"/bin/cat", "/proc/self/stat"},
       nullptr,
       "",
       [&](const std::string& out) {
         Stat st = parseStat(out);
         EXPECT_EQ(std::to_string(st.ppid), self);
         EXPECT_EQ(std::to_string(st.sid), session);
       }},
      {"a new session",
       {"/bin/cat", "/proc/self/stat"},
       [](Process::Options& o) { o.detach = Process::Detach::newSession; },
       "",
       [&](const std::string& out) {
         Stat st = parseStat(out);
         EXPECT_EQ(std::to_string(st.ppid), self);
         // A session's id is the pid of the process that created it, so equality means the program
         // leads its own session.
         EXPECT_EQ(st.sid, st.pid);
       }},
  };
  // The test's own mask and ignored signals must not reach the child.
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // The mask belongs to the calling thread, which is also the one that launches; the old mask and
  // the old SIGUSR2 handling are put back after the table.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  auto oldUsr2 = ::signal(SIGUSR2, SIG_IGN);

  for (auto& c : cases) {
    Process::Options options;
    options.argv = c.argv;
    options.output = Process::Stream::capture();
    if (c.set) c.set(options);
    auto launched = Process::launch(options);
    ASSERT_TRUE(launched) << c.name << ": " << launched.message();
    if (options.input.kind == Process::Stream::Kind::capture) {
      // cat ends only at the end of its input, and nothing here closes the pipe, so collect has to
      // let go of it or this case would hang.
      EXPECT_TRUE(writeAll(launched->input().get(), "typed")) << c.name;
    }
    auto collected = launched->collect();
    // The first number is the exit code and the second the signal: {0, 0} is success, {3, 0}
    // follows "exit 3", and {-1, SIGTERM} is a child ended by that signal.
    EXPECT_EQ(collected.status, (Process::ExitStatus{0, 0})) << c.name;
    if (c.check)
      c.check(collected.output);
    else
      EXPECT_EQ(collected.output, c.output) << c.name;
    if (options.error.kind == Process::Stream::Kind::capture) {
      EXPECT_EQ(collected.error, "err\n") << c.name;
    }
  }
  ::signal(SIGUSR2, oldUsr2);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

  // readAll runs to the end of the file, and a pipe has no end while a write descriptor is open,
  // so this copy must go first.
  passedWrite.reset();
  std::string passed;
  ASSERT_TRUE(readAll(passedRead.get(), passed));
  EXPECT_EQ(passed, "passed\n");
}

// Errors from exec and chdir happen in the child but must surface as the result of launch, with
// the errno as code and the failed step in the message. Both detach modes run because with a
// double fork the error has to come back from one process further away.
TEST(Process, AProgramThatCannotStartIsAFailedLaunch) {
  test::TempDir d;
  test::writeFile(d / "not-executable", "#!/bin/sh\n");
  struct Case {
    std::vector<std::string> argv;
    fs::path folder;
    int error;
    std::string failure;
  } cases[] = {
      {{"/nonexistent/tool"}, {}, ENOENT, "exec /nonexistent/tool: No such file or directory"},
      {{(d / "not-executable").string()}, {}, EACCES, "exec " + (d / "not-executable").string()},
      {{"no-such-tool-anywhere"}, {}, ENOENT, "exec no-such-tool-anywhere"},
      {{"/bin/true"}, d / "missing", ENOENT, "chdir " + (d / "missing").string()},
      {{}, {}, EINVAL, ""},
  };
  for (auto& c : cases) {
    Process::Options options;
    options.argv = c.argv;
    options.folder = c.folder;
    for (auto detach : {Process::Detach::none, Process::Detach::doubleFork}) {
      options.detach = detach;
      auto launched = Process::launch(options);
      EXPECT_FALSE(launched) << launched.message();
      EXPECT_EQ(launched.status().code(), c.error) << launched.message();
      // rfind from position 0 is a prefix test, so a case may leave out the system's wording that
      // follows the path.
      EXPECT_EQ(launched.message().rfind(c.failure, 0), 0u) << launched.message();
    }
  }
  // The child that failed was reaped.
  siginfo_t info{};
  // WNOWAIT looks without reaping. Either there are no children at all and the call fails, or none
  // has ended and si_pid keeps the 0 it was initialised with; a zombie would put its pid there.
  EXPECT_TRUE(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0);
}

TEST(Process, ADoubleForkedChildIsNotOursAndLeavesNoZombie) {
  Process::Options options;
  options.argv = {"/bin/cat", "/proc/self/stat"};
  options.output = Process::Stream::capture();
  options.detach = Process::Detach::doubleFork;
  auto launched = Process::launch(options);
  ASSERT_TRUE(launched) << launched.message();
  // The pid reported must be the program's, not that of the middle process; the program's own stat
  // line settles it below.
  pid_t reported = launched->pid();
  auto collected = launched->collect();
  Stat st = parseStat(collected.output);
  EXPECT_EQ(st.pid, reported);
  // Once the middle process is gone, the kernel gives the program another parent.
  EXPECT_NE(st.ppid, ::getpid());
  EXPECT_NE(st.sid, ::getsid(0));
  EXPECT_NE(st.sid, st.pid);  // the session of the middle process, which is gone
  // Neither the middle process nor the program is a child of ours to reap.
  for (pid_t p : {st.sid, st.pid}) {
    // Cleared so that the value tested below comes from this waitpid and not from an earlier call.
    errno = 0;
    EXPECT_EQ(::waitpid(p, nullptr, WNOHANG), -1) << p;
    EXPECT_EQ(errno, ECHILD) << p;
  }
  // The kernel hands an exit status to the parent only, so collect can return the output here but
  // no known status.
  EXPECT_FALSE(collected.status.known());
  EXPECT_FALSE(launched->signal(SIGTERM));
}

// Reads the state letter, which stands two characters after the last ')': "12 (sleep) T" is
// stopped. Text without a ')' counts as not stopped, and so does an ended child, so a false result
// does not prove that the process runs.
bool stopped(pid_t pid) {
  std::string stat = test::readFile(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'T';
}

// A wait's budget is the given clock's: an hour of virtual time passes in moments.
TEST(Process, WaitForEndsWhenTheClocksTimeIsUp) {
  Process::Options options;
  options.argv = {"/bin/sleep", "60"};
  auto launched = Process::launch(options);
  ASSERT_TRUE(launched) << launched.message();
  auto loop = std::make_shared<VirtualRunLoop>();
  std::atomic<bool> returned{false};
  // Starts out holding a value, so the final check fails unless waitFor really returned an empty
  // one.
  std::optional<Process::ExitStatus> status{Process::ExitStatus{}};
  std::thread waiter([&] {
    // waitFor blocks, hence the thread of its own. status is written before the atomic flag, and
    // the test reads it after join.
    status = launched->waitFor(3600, *loop);
    returned = true;
  });
  // The waiter reads the clock when it gets round to it: time moves on until it is done.
  EXPECT_TRUE(test::eventually(
      [&] {
        // An hour is 60 such steps when the waiter took its start time before the first one; a
        // late start needs correspondingly more, which is why the count is left open.
        loop->advance(60);
        return returned.load();
      },
      10));
  if (!returned) launched->signal(SIGKILL);  // a wait on the wall's clock would take an hour
  waiter.join();
  EXPECT_FALSE(status) << "it still runs";
  // The sleep outlives the wait that gave up on it, so it is ended here.
  launched->kill();
}

// Takes one child through its whole life: running, stopped, continued, ended but unreaped, then
// reaped. Each step relies on the one before it.
TEST(Process, SignalsWaitsAndReaps) {
  Process::Options options;
  options.argv = {"/bin/sleep", "60"};
  auto launched = Process::launch(options);
  ASSERT_TRUE(launched) << launched.message();
  // The moved-to handle carries on with the same child, which leaves launched free for the
  // launches further down.
  Process::Child child = std::move(*launched);
  pid_t pid = child.pid();

  EXPECT_FALSE(child.poll());
  EXPECT_FALSE(child.waitFor(0.05, test::realClock()));
  ASSERT_TRUE(child.signal(SIGSTOP));
  // Sending a signal does not wait for its effect, so the state is polled in /proc until it
  // changes.
  EXPECT_TRUE(test::eventually([&] { return stopped(pid); }));
  ASSERT_TRUE(child.signal(SIGCONT));
  EXPECT_TRUE(test::eventually([&] { return !stopped(pid); }));
  // An ended child would have satisfied the check for not being stopped as well; poll shows that
  // this one still runs.
  EXPECT_FALSE(child.poll());

  ASSERT_TRUE(child.signal(SIGTERM));
  // awaitEnd waits for the end but leaves the zombie, so the pid stays reserved until wait
  // collects the status.
  ASSERT_TRUE(child.awaitEnd());
  siginfo_t info{};
  // WNOWAIT keeps this look from consuming the status that wait must still return.
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, pid) << "still ours to reap after awaitEnd";
  EXPECT_EQ(child.wait(), (Process::ExitStatus{-1, SIGTERM}));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // reaped
  // After reaping, the kernel may give the number to an unrelated process, so the handle must
  // refuse to signal it.
  EXPECT_FALSE(child.signal(SIGKILL));

  options.argv = {"/bin/sh", "-c", "exit 3"};
  launched = Process::launch(options);
  ASSERT_TRUE(launched);
  // Ten seconds is a ceiling, not a delay: the call returns as soon as the shell exits.
  auto status = launched->waitFor(10, test::realClock());
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (Process::ExitStatus{3, 0}));
  EXPECT_FALSE(status->success());

  options.argv = {"/bin/sleep", "60"};
  launched = Process::launch(options);
  ASSERT_TRUE(launched);
  // kill both sends SIGKILL and waits, since it returns the resulting status.
  EXPECT_EQ(launched->kill(), (Process::ExitStatus{-1, SIGKILL}));
}

// Only the pid outlives each inner block. The handle is destroyed at the closing brace, and
// waitpid then shows what that did to the child.
TEST(Process, WhatADroppedHandleDoes) {
  Process::Options options;
  options.argv = {"/bin/sleep", "60"};
  pid_t pid;
  {
    options.whenDropped = Process::WhenDropped::killAndReap;
    auto launched = Process::launch(options);
    ASSERT_TRUE(launched);
    pid = launched->pid();
  }
  errno = 0;
  // -1 with ECHILD means there is nothing left to reap: the child was killed and its status
  // collected before the block was left.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  {
    options.whenDropped = Process::WhenDropped::leave;
    auto launched = Process::launch(options);
    ASSERT_TRUE(launched);
    pid = launched->pid();
  }
  // WNOHANG returns 0 for a child that exists and has not ended. As the handle left it alone, the
  // test must kill and reap it itself.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);  // still running, still ours
  ::kill(pid, SIGKILL);
  EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
}

// A machine's helper must not outlive the host: it gets its signal when the launching thread
// ends, and a child launched without the option is left running.
TEST(Process, AParentDeathSignalEndsTheChildWithItsLauncher) {
  for (int deathSignal : {SIGKILL, 0}) {
    Process::Child child;
    // On Linux the parent death signal follows the thread that created the child, not the whole
    // process, so launching on a thread that ends is enough to trigger it. The handle is moved out
    // to outlive that thread.
    std::thread([&] {
      Process::Options options;
      options.argv = {"/bin/sleep", "60"};
      options.parentDeathSignal = deathSignal;
      auto launched = Process::launch(options);
      ASSERT_TRUE(launched);
      child = std::move(*launched);
    }).join();
    // With a signal, 10 seconds is an upper limit that is normally not reached. Without one the
    // wait is expected to run out, so it is kept to 0.3.
    auto status = child.waitFor(deathSignal ? 10 : 0.3, test::realClock());
    if (deathSignal) {
      EXPECT_EQ(status, (Process::ExitStatus{-1, SIGKILL}));
    } else {
      EXPECT_FALSE(status) << "no signal asked for, none sent";
      child.kill();
    }
  }
}

TEST(Process, RunGivesStatusAndTheTailOfStandardErrorInTheFolder) {
  test::TempDir d;
  auto r = Process::run("/bin/sh", {"-c", "echo out; pwd >&2; exit 3"}, d.path());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.text, d.path().string() + "\n");  // standard output is not captured

  // Standard error gets 1000 times "a" and then 299 times "é", 1299 characters in all. The last
  // 300 are one "a" and the 299 "é", which is 599 bytes; a limit of 300 bytes would have kept just
  // 150 "é".
  r = Process::run(
      "/bin/sh", {"-c", "head -c 1000 /dev/zero | tr '\\0' a >&2; printf 'é%.0s' $(seq 299) >&2"}, d.path());
  EXPECT_EQ(r.status, 0);
  std::string expected = "a";
  for (int i = 0; i < 299; ++i) expected += "é";
  EXPECT_EQ(r.text, expected);  // 300 characters, not bytes

  // The octal bytes 377 and 376 never occur in UTF-8. The text comes back empty, while the exit
  // status is still reported.
  r = Process::run("/bin/sh", {"-c", "printf '\\377\\376' >&2; exit 1"}, d.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.text, "");

  // The shell kills itself, so there is no exit code; what callers may rely on is that the status
  // is not 0.
  r = Process::run("/bin/sh", {"-c", "kill -9 $$"}, d.path());
  EXPECT_NE(r.status, 0);
}

TEST(Process, ArgumentsReachTheToolUntouched) {
  test::TempDir d;
  // printf repeats its format for each argument, so every argument ends in a bar, and the final
  // "||" proves that the empty one arrived too. Had a shell been involved, "$(x)" and the quote
  // would have been interpreted.
  auto r = Process::output("/bin/printf", {"%s|", "a b", "$(x)", "'; rm -rf ~", ""});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->text, "a b|$(x)|'; rm -rf ~||");
}

// run turns a failed launch into an ordinary result with status 127, the code shells use for a
// command not found, and a reason in text. A missing folder counts the same although /bin/true
// exists. output gives no result at all instead.
TEST(Process, AToolThatCannotStartGives127) {
  test::TempDir d;
  auto r = Process::run("/nonexistent/tool", {}, d.path());
  EXPECT_EQ(r.status, 127);
  EXPECT_FALSE(r.text.empty());
  r = Process::run("/bin/true", {}, d / "missing-folder");
  EXPECT_EQ(r.status, 127);
  EXPECT_FALSE(Process::output("/nonexistent/tool", {}));
}

// The desktop opener runs xdg-open with the target as its one argument, never one that
// reads as an option.
TEST(Workspace, OpensWithTheDesktopHandlerAndRefusesOptionLikeTargets) {
  test::TempDir d;
  fs::create_directories(d / "bin");
  test::writeFile(d / "bin/xdg-open",
                  "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" + (d / "opened").string() + "'\n");
  fs::permissions(d / "bin/xdg-open", fs::perms::owner_all);
  const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
  // The handler's folder comes first so that it wins over an installed xdg-open. The environment
  // is passed to open, and this process's own PATH stays as it was.
  const auto environment = Process::Environment::inherited({"PATH=" + (d / "bin").string() + ":" + path});

  auto loop = std::make_shared<VirtualRunLoop>();
  // These are turned down with EINVAL; the exact comparison at the end would also show a line from
  // any that had reached the handler by then.
  for (const std::string optionLike : {"--help", "-", ""}) {
    Status opened = Workspace::open(loop, optionLike, nullptr, environment);
    EXPECT_FALSE(opened) << optionLike;
    EXPECT_EQ(opened.code(), EINVAL) << optionLike;
  }
  // Where no handler is installed, the reason is the launch's.
  fs::create_directories(d / "empty");
  Status missing = Workspace::open(loop, "https://example.invalid/", nullptr,
                                   Process::Environment::exactly({"PATH=" + (d / "empty").string()}));
  EXPECT_EQ(missing.message(), "exec xdg-open: No such file or directory");
  EXPECT_EQ(missing.code(), ENOENT);
  EXPECT_TRUE(Workspace::open(loop, "https://example.invalid/a b?c=$(x)", nullptr, environment));
  EXPECT_TRUE(Workspace::open(loop, d.path().string(), nullptr, environment));

  // The leading 1 is the argument count: the address stays a single argument despite its space and
  // "$(x)".
  const std::string expected = "1|https://example.invalid/a b?c=$(x)\n1|" + d.path().string() + "\n";
  auto opened = [&] { return fs::exists(d / "opened") ? test::readFile(d / "opened") : ""; };
  // Waits for the length, which is the same in either order; the file does not exist until the
  // first handler writes.
  EXPECT_TRUE(test::eventually([&] { return opened().size() >= expected.size(); }));
  // Detached: the two may finish in either order.
  std::string got = opened();
  EXPECT_TRUE(got == expected || got == "1|" + d.path().string() + "\n1|https://example.invalid/a b?c=$(x)\n")
      << got;
}

// Units are powers of 1000. Bytes and KB are whole numbers, so 1500 gives "2 KB"; MB keeps up to
// one decimal, GB and TB up to two, and trailing zeros go, so 1'200'000'000 is "1.2 GB". Rounding
// can move a value up a unit: 999'999 would be 1000 KB and becomes "1 MB".
TEST(ByteCount, FileStyle) {
  struct Case {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "Zero KB"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {1500, "2 KB"},
      {999'499, "999 KB"},
      {999'999, "1 MB"},
      {1'234'567, "1.2 MB"},
      {1'200'000'000, "1.2 GB"},
      {1'073'741'824, "1.07 GB"},
      {5'000'000'000, "5 GB"},
      {2'345'678'901'234, "2.35 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByteCount::fileStyle(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// A program opened for the user leaves the user unit's sandbox only when the unit says the host
// runs in one; it keeps its arguments and the environment it would have had, by name.
TEST(ProcessForTheUser, RunsAsATransientUnitOnlyUnderTheUnit) {
  Process::Options options;
  options.argv = {"xdg-open", "https://tavrin.example/a b"};
  // Holds two entries, INVOCATION_ID and the switch variable, that must not be named among the
  // --setenv options expected below.
  options.environment = Process::Environment::exactly({"PATH=/opt/bin", "DISPLAY=:43", "INVOCATION_ID=1234",
                                                       std::string(Process::openOutsideUnitVariable) + "=1"});

  ::unsetenv(Process::openOutsideUnitVariable);
  EXPECT_EQ(Process::forTheUser(options, true).argv, options.argv);
  ::setenv(Process::openOutsideUnitVariable, "0", 1);
  // The variable's value counts, not its presence: "0" leaves the command as it was, just like an
  // unset variable.
  EXPECT_EQ(Process::forTheUser(options, true).argv, options.argv);

  ::setenv(Process::openOutsideUnitVariable, "1", 1);
  struct Case {
    bool wait;
    std::vector<std::string> argv;
  };
  // --setenv with a bare name makes systemd-run take the value from its own environment, so values
  // stay off the command line. The "--" ends systemd-run's options, so nothing in the program's
  // own arguments is read as one.
  const std::vector<std::string> tail = {"--setenv=PATH", "--setenv=DISPLAY", "--", "xdg-open",
                                         "https://tavrin.example/a b"};
  const Case cases[] = {
      {true, {"systemd-run", "--user", "--quiet", "--collect", "--service-type=exec", "--wait"}},
      {false, {"systemd-run", "--user", "--quiet", "--collect", "--service-type=exec"}}};
  for (const auto& c : cases) {
    std::vector<std::string> expected = c.argv;
    expected.insert(expected.end(), tail.begin(), tail.end());
    // The same options serve both cases; the wait flag changes nothing but the "--wait" before the
    // --setenv entries.
    const Process::Options outside = Process::forTheUser(options, c.wait);
    EXPECT_EQ(outside.argv, expected);
    // systemd-run itself gets the environment the program would have had, to pass on.
    EXPECT_EQ(outside.environment.entries, options.environment.entries);
  }
  ::unsetenv(Process::openOutsideUnitVariable);
}

}  // namespace
}  // namespace tavrin
