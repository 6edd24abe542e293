#include "platform/foundation/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "base/Utf8.h"

extern char** environ;

namespace tavrin::Process {

namespace {

// What the child side tells the parent through the close-on-exec report pipe.
struct Report {
  int kind;   // kindPid or kindFailure
  int step;   // Step
  int value;  // the pid, or the errno
};
constexpr int kindPid = 1;
constexpr int kindFailure = 2;
enum Step { stepSession, stepFork, stepDescriptors, stepFolder, stepExec };

// All the child side uses, built before the fork: after it only async-signal-safe calls.
struct Prepared {
  const char* executable = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* folder = nullptr;  // nullptr: ours
  Detach detach = Detach::none;
  int parentDeathSignal = 0;
  pid_t parent = 0;
  int report = -1;
  const std::pair<int, int>* moves = nullptr;  // (ours, the child's number)
  int* scratch = nullptr;                      // one slot per move
  size_t moveCount = 0;
  int* keep = nullptr;  // the child's numbers of 3 or more, ascending, and one free slot last
  size_t keepCount = 0;
  int lowest = 3;  // above every number the child is given
  int maxFd = 0;   // for closing one by one where close_range is missing
};

void tell(int report, int kind, int step, int value) {
  Report r{kind, step, value};
  ssize_t ignored = ::write(report, &r, sizeof r);
  (void)ignored;
}

[[noreturn]] void fail(int report, int step) {
  tell(report, kindFailure, step, errno);
  ::_exit(127);
}

void closeRange(unsigned lo, unsigned hi, int maxFd) {
  if (lo > hi) return;
  if (::close_range(lo, hi, 0) == 0) return;
  for (unsigned fd = lo; fd <= hi && fd < static_cast<unsigned>(maxFd); ++fd) ::close(static_cast<int>(fd));
}

// The child's own session and signals: after the fork, async-signal-safe calls only. The
// report pipe is the one the child reports on from here.
int enterSession(const Prepared& p) {
  // Numbers given to the child may be where the report pipe is now.
  int report = ::fcntl(p.report, F_DUPFD_CLOEXEC, p.lowest);
  if (report < 0) fail(p.report, stepDescriptors);
  if (p.detach != Detach::none && ::setsid() < 0) fail(report, stepSession);
  if (p.detach == Detach::doubleFork) {
    pid_t grandchild = ::fork();
    if (grandchild < 0) fail(report, stepFork);
    if (grandchild > 0) {
      tell(report, kindPid, 0, grandchild);
      ::_exit(0);
    }
  }
  if (p.parentDeathSignal != 0 && p.detach == Detach::none) {
    if (::prctl(PR_SET_PDEATHSIG, p.parentDeathSignal) != 0) fail(report, stepSession);
    // The parent may have gone before the request took hold.
    if (::getppid() != p.parent) ::_exit(127);
  }
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &byDefault, nullptr);
  return report;
}

// The child's descriptors at their numbers and every other one closed, but the report pipe.
void placeDescriptors(const Prepared& p, int report) {
  // Out of the way first, so that no source is overwritten before it is copied.
  for (size_t i = 0; i < p.moveCount; ++i) {
    p.scratch[i] = ::fcntl(p.moves[i].first, F_DUPFD_CLOEXEC, p.lowest);
    if (p.scratch[i] < 0) fail(report, stepDescriptors);
  }
  for (size_t i = 0; i < p.moveCount; ++i)
    if (::dup2(p.scratch[i], p.moves[i].second) < 0) fail(report, stepDescriptors);
  if (p.folder && ::chdir(p.folder) != 0) fail(report, stepFolder);

  // The moved report pipe is above every number the child is given: it sorts last.
  p.keep[p.keepCount] = report;
  unsigned lo = 3;
  for (size_t i = 0; i <= p.keepCount; ++i) {
    closeRange(lo, static_cast<unsigned>(p.keep[i]) - 1, p.maxFd);
    lo = static_cast<unsigned>(p.keep[i]) + 1;
  }
  closeRange(lo, ~0u, p.maxFd);
}

[[noreturn]] void becomeProgram(const Prepared& p) {
  const int report = enterSession(p);
  placeDescriptors(p, report);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.executable, p.argv, p.envp);
  fail(report, stepExec);
}

std::string variableName(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

// name in the PATH the child gets (the usual folders when it gets none).
std::optional<std::string> searchPath(const std::string& name, const std::vector<std::string>& env) {
  std::string path = "/usr/bin:/bin";
  for (const auto& e : env)
    if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
  size_t from = 0;
  for (;;) {
    size_t colon = path.find(':', from);
    std::string dir = path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string::npos) return std::nullopt;
    from = colon + 1;
  }
}

ExitStatus fromWaitStatus(int st) {
  if (WIFEXITED(st)) return {WEXITSTATUS(st), 0};
  if (WIFSIGNALED(st)) return {-1, WTERMSIG(st)};
  return {};
}

pid_t waitInterrupted(pid_t pid, int* st, int options) {
  pid_t r;
  while ((r = ::waitpid(pid, st, options)) < 0 && errno == EINTR) {
  }
  return r;
}

std::string describeStep(int step, const std::string& executable, const std::filesystem::path& folder) {
  switch (step) {
    case stepSession:
      return "setsid";
    case stepFork:
      return "fork";
    case stepDescriptors:
      return "descriptors";
    case stepFolder:
      return "chdir " + folder.string();
    default:
      return "exec " + executable;
  }
}

int32_t statusNumber(const ExitStatus& s) {
  if (s.code >= 0) return s.code;
  if (s.signal > 0) return 128 + s.signal;
  return -1;  // someone else reaped it: its outcome is unknown, so not a success
}

Status failedStep(int error, const std::string& step) {
  return Status::error(step + ": " + std::strerror(error), error);
}

// The child's numbers of 3 or more, ascending; fails on a number given twice or below 3.
Result<std::vector<int>> keptNumbers(const Options& options) {
  std::vector<int> keep;
  for (const auto& [ours, theirs] : options.descriptors) {
    if (ours < 0 || theirs < 3 || std::find(keep.begin(), keep.end(), theirs) != keep.end())
      return failedStep(EINVAL, "descriptors");
    keep.push_back(theirs);
  }
  std::sort(keep.begin(), keep.end());
  return keep;
}

// Ours (when inherited) with the options' entries over it.
std::vector<std::string> childEnvironment(const Environment& environment) {
  std::vector<std::string> env;
  if (environment.inherit)
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& entry : environment.entries) {
    auto same = std::find_if(env.begin(), env.end(), [&](const std::string& e) {
      return environment.inherit && variableName(e) == variableName(entry);
    });
    if (same != env.end())
      *same = entry;
    else
      env.push_back(entry);
  }
  return env;
}

// The file to run: a path, or the name found in the child's PATH.
Result<std::string> executableFor(const Options& options, const std::vector<std::string>& env) {
  std::string executable = options.executable.empty() ? options.argv.front() : options.executable;
  if (executable.find('/') != std::string::npos) return executable;
  auto found = searchPath(executable, env);
  if (!found) return failedStep(ENOENT, "exec " + executable);
  return *found;
}

// The child's standard streams: the descriptors it gets as 0, 1 and 2 (moves), the ends it
// gets that we close once it has them, and our ends of captured streams, on the Child.
struct Streams {
  std::vector<std::pair<int, int>> moves;
  UniqueFd devNull;
  UniqueFd childEnds[3];

  void closeChildEnds() {
    for (auto& end : childEnds) end.reset();
    devNull.reset();
  }
};

Status openStreams(const Options& options, Streams& s, UniqueFd* const ourEnds[3]) {
  const Stream* streams[3] = {&options.input, &options.output, &options.error};
  for (int n = 0; n < 3; ++n) {
    switch (streams[n]->kind) {
      case Stream::Kind::inherit:
        break;
      case Stream::Kind::null:
        if (!s.devNull) s.devNull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!s.devNull) return failedStep(errno, "open /dev/null");
        s.moves.emplace_back(s.devNull.get(), n);
        break;
      case Stream::Kind::capture: {
        UniqueFd readEnd, writeEnd;
        if (!openPipe(readEnd, writeEnd)) return failedStep(errno, "pipe");
        *ourEnds[n] = n == 0 ? std::move(writeEnd) : std::move(readEnd);
        s.childEnds[n] = n == 0 ? std::move(readEnd) : std::move(writeEnd);
        s.moves.emplace_back(s.childEnds[n].get(), n);
        break;
      }
      case Stream::Kind::descriptor:
        if (streams[n]->fd < 0) return failedStep(EBADF, "descriptors");
        s.moves.emplace_back(streams[n]->fd, n);
        break;
    }
  }
  s.moves.insert(s.moves.end(), options.descriptors.begin(), options.descriptors.end());
  return Status::OK();
}

// The storage behind Prepared's pointers, which must outlive the fork.
struct ChildPlan {
  std::string executable;
  std::vector<std::string> argStrings, env;
  std::vector<char*> argv, envp;
  std::vector<int> scratch, keep;
  Prepared prepared;
};

void prepare(ChildPlan& plan, const Options& options, const Streams& streams, int report) {
  for (auto& a : plan.argStrings) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : plan.env) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  plan.scratch.resize(streams.moves.size());
  const size_t keepCount = plan.keep.size();
  plan.keep.push_back(-1);  // the child's slot for its report pipe
  struct rlimit limit {};
  const int maxFd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < (1u << 20)
                        ? static_cast<int>(limit.rlim_cur)
                        : (1 << 20);
  Prepared& p = plan.prepared;
  p.executable = plan.executable.c_str();
  p.argv = plan.argv.data();
  p.envp = plan.envp.data();
  p.folder = options.folder.empty() ? nullptr : options.folder.c_str();
  p.detach = options.detach;
  p.parentDeathSignal = options.parentDeathSignal;
  p.parent = ::getpid();
  p.report = report;
  p.moves = streams.moves.data();
  p.scratch = plan.scratch.data();
  p.moveCount = streams.moves.size();
  p.keep = plan.keep.data();
  p.keepCount = keepCount;
  p.lowest = std::max(3, keepCount ? plan.keep[keepCount - 1] + 1 : 3);
  p.maxFd = maxFd;
}

// What the child side reported until the pipe ended: that ends when the program runs, or
// when the child side gives up.
struct Reported {
  pid_t grandchild = -1;
  int failedStep = -1;
  int failedError = 0;
};

Reported readReport(int reportRead) {
  Reported reported;
  for (;;) {
    Report r{};
    ssize_t n = ::read(reportRead, &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.kind == kindPid) {
      reported.grandchild = r.value;
    } else {
      reported.failedStep = r.step;
      reported.failedError = r.value;
    }
  }
  return reported;
}

// Forks the child, which becomes the program; -1 with errno set when there is none.
pid_t forkProgram(const Prepared& p) {
  // No handler of ours may run in the child before it resets them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) becomeProgram(p);
  int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = forkError;
  return pid;
}

}  // namespace

Result<Child> launch(const Options& options) {
  if (options.argv.empty()) return failedStep(EINVAL, "no program");
  auto keep = keptNumbers(options);
  if (!keep) return keep.status();
  ChildPlan plan;
  plan.keep = std::move(*keep);
  plan.env = childEnvironment(options.environment);
  auto executable = executableFor(options, plan.env);
  if (!executable) return executable.status();
  plan.executable = std::move(*executable);
  plan.argStrings = options.argv;

  Child result;
  Streams streams;
  UniqueFd* const ourEnds[3] = {&result.input_, &result.output_, &result.error_};
  if (Status opened = openStreams(options, streams, ourEnds); !opened) return opened;

  UniqueFd reportRead, reportWrite;
  if (!openPipe(reportRead, reportWrite)) return failedStep(errno, "pipe");
  prepare(plan, options, streams, reportWrite.get());
  pid_t pid = forkProgram(plan.prepared);
  int forkError = errno;
  reportWrite.reset();
  streams.closeChildEnds();
  if (pid < 0) return failedStep(forkError, "fork");

  const Reported reported = readReport(reportRead.get());
  if (options.detach == Detach::doubleFork || reported.failedStep >= 0) {
    int st = 0;
    waitInterrupted(pid, &st, 0);
  }
  if (reported.failedStep >= 0)
    return failedStep(reported.failedError,
                      describeStep(reported.failedStep, plan.executable, options.folder));

  result.whenDropped_ = options.whenDropped;
  if (options.detach == Detach::doubleFork) {
    result.pid_ = reported.grandchild;
  } else {
    result.pid_ = pid;
    result.ours_ = true;
    // Exact: the pid cannot be reused before we reap it. Absent on kernels without pidfds.
    // A raw syscall: glibc 2.36 declares pidfd_open without C linkage.
    result.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }
  return result;
}

Child::~Child() {
  drop();
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      ours_(std::exchange(other.ours_, false)),
      pidfd_(std::move(other.pidfd_)),
      status_(std::exchange(other.status_, std::nullopt)),
      whenDropped_(other.whenDropped_),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    drop();
    pid_ = std::exchange(other.pid_, -1);
    ours_ = std::exchange(other.ours_, false);
    pidfd_ = std::move(other.pidfd_);
    status_ = std::exchange(other.status_, std::nullopt);
    whenDropped_ = other.whenDropped_;
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    error_ = std::move(other.error_);
  }
  return *this;
}

void Child::drop() {
  if (ours_ && pid_ > 0 && !status_ && whenDropped_ == WhenDropped::killAndReap) kill();
}

bool Child::signal(int sig) {
  if (!ours_ || pid_ <= 0 || status_) return false;
  if (pidfd_) {
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) == 0) return true;
    if (errno != ENOSYS) return false;
  }
  return ::kill(pid_, sig) == 0;
}

std::optional<ExitStatus> Child::poll() {
  if (status_) return status_;
  if (!ours_ || pid_ <= 0) return status_ = ExitStatus{};
  int st = 0;
  pid_t r = waitInterrupted(pid_, &st, WNOHANG);
  if (r == 0) return std::nullopt;
  status_ = r == pid_ ? fromWaitStatus(st) : ExitStatus{};
  pidfd_.reset();
  return status_;
}

std::optional<ExitStatus> Child::waitFor(double seconds, const RunLoop& clock) {
  const double deadline = clock.uptime() + seconds;
  for (;;) {
    if (auto s = poll()) return s;
    const double left = deadline - clock.uptime();
    if (left <= 0) return std::nullopt;
    // Short naps: a virtual clock moves on without waking us.
    const int ms = static_cast<int>(std::clamp(std::ceil(left * 1000), 1.0, pidfd_ ? 100.0 : 10.0));
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      ::poll(&p, 1, ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  }
}

ExitStatus Child::wait() {
  if (status_) return *status_;
  if (!ours_ || pid_ <= 0) return *(status_ = ExitStatus{});
  int st = 0;
  status_ = waitInterrupted(pid_, &st, 0) == pid_ ? fromWaitStatus(st) : ExitStatus{};
  pidfd_.reset();
  return *status_;
}

ExitStatus Child::kill() {
  signal(SIGKILL);
  return wait();
}

bool Child::hasEnded() {
  if (!ours_ || pid_ <= 0 || status_) return true;
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT)) != 0 &&
         errno == EINTR) {
  }
  return rc != 0 || info.si_pid != 0;
}

bool Child::awaitEnd() {
  if (!ours_ || pid_ <= 0) return false;
  if (status_) return true;
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT)) != 0 && errno == EINTR) {
  }
  return rc == 0;
}

Child::Collected Child::collect() {
  input_.reset();
  Collected c;
  std::string* into[2] = {&c.output, &c.error};
  UniqueFd* from[2] = {&output_, &error_};
  char buf[65536];
  while (output_ || error_) {
    pollfd fds[2];
    for (int i = 0; i < 2; ++i) fds[i] = {from[i]->get(), POLLIN, 0};  // -1 is skipped
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      ssize_t n = ::read(from[i]->get(), buf, sizeof buf);
      if (n > 0)
        into[i]->append(buf, static_cast<size_t>(n));
      else if (n == 0 || errno != EINTR)
        from[i]->reset();
    }
  }
  output_.reset();
  error_.reset();
  c.status = wait();
  return c;
}

std::string utf8Tail(const std::string& s, size_t n) {
  if (!Utf8::valid(s)) return "";
  size_t count = 0;
  size_t i = s.size();
  while (i > 0 && count < n) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++count;
  }
  return s.substr(i);
}

Outcome run(const std::string& path, const std::vector<std::string>& args,
            const std::filesystem::path& folder) {
  Options options;
  options.argv = {path};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.folder = folder;
  options.output = Stream::null();
  options.error = Stream::capture();
  auto launched = launch(options);
  if (!launched) return {127, std::strerror(launched.status().code())};
  auto c = launched->collect();
  return {statusNumber(c.status), utf8Tail(c.error, 300)};
}

std::optional<Outcome> output(const std::string& path, const std::vector<std::string>& args) {
  Options options;
  options.argv = {path};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.output = Stream::capture();
  options.error = Stream::null();
  auto launched = launch(options);
  if (!launched) return std::nullopt;
  auto c = launched->collect();
  return Outcome{statusNumber(c.status), std::move(c.output)};
}

Options forTheUser(Options options, bool waitForEnd) {
  const char* outside = std::getenv(openOutsideUnitVariable);
  if (!outside || std::string(outside) != "1" || options.argv.empty()) return options;
  std::vector<std::string> argv = {"systemd-run", "--user", "--quiet", "--collect", "--service-type=exec"};
  if (waitForEnd) argv.push_back("--wait");
  // Each variable by name: systemd-run passes on the value it was given itself.
  std::vector<std::string> names;
  auto pass = [&](const std::string& entry) {
    const std::string name = variableName(entry);
    // What the manager sets for each unit of its own, and the mark of this one.
    static const std::set<std::string> perUnit = {"INVOCATION_ID",    "JOURNAL_STREAM",
                                                  "MANAGERPID",       "NOTIFY_SOCKET",
                                                  "SYSTEMD_EXEC_PID", openOutsideUnitVariable};
    if (name.empty() || perUnit.count(name) || std::find(names.begin(), names.end(), name) != names.end())
      return;
    names.push_back(name);
    argv.push_back("--setenv=" + name);
  };
  if (options.environment.inherit)
    for (char** e = environ; *e; ++e) pass(*e);
  for (const auto& entry : options.environment.entries) pass(entry);
  if (!options.executable.empty()) {
    options.argv.front() = options.executable;
    options.executable.clear();
  }
  argv.push_back("--");
  argv.insert(argv.end(), options.argv.begin(), options.argv.end());
  options.argv = std::move(argv);
  return options;
}

}  // namespace tavrin::Process
