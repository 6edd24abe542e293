#pragma once
// Starting programs: the one way the host and its tests run a child process. A program
// runs as an argument vector, never through a shell.
// Any thread: the calling thread forks; one Child is used from one thread at a time.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Status.h"
#include "base/UniqueFd.h"
#include "platform/dispatch/RunLoop.h"

namespace tavrin::Process {

// Where one standard stream of the child goes.
struct Stream {
  enum class Kind { null, inherit, capture, descriptor };
  Kind kind = Kind::null;
  int fd = -1;  // Kind::descriptor: ours, duplicated into the child; the caller keeps it

  static Stream null() { return {Kind::null, -1}; }        // the null device
  static Stream inherit() { return {Kind::inherit, -1}; }  // whatever ours is
  static Stream capture() { return {Kind::capture, -1}; }  // a pipe; our end is on the Child
  static Stream descriptor(int fd) { return {Kind::descriptor, fd}; }
};

enum class Detach {
  none,        // our child, in our session
  newSession,  // our child, in a session of its own: no terminal and none of its signals
  // A session of its own and adopted by init (or the nearest subreaper) at once: it outlives
  // us and is never our zombie. The handle keeps its pid and captured streams only.
  doubleFork,
};

// What the handle's destructor does with a child of ours that it has not reaped.
enum class WhenDropped { leave, killAndReap };

struct Environment {
  bool inherit = true;
  // "NAME=value". Over an inherited environment they replace the variables of the same name.
  std::vector<std::string> entries;

  static Environment inherited(std::vector<std::string> additions = {}) {
    return {true, std::move(additions)};
  }
  static Environment exactly(std::vector<std::string> entries) { return {false, std::move(entries)}; }
};

struct Options {
  // argv[0] names the program: a path, or a name looked up in the child's PATH.
  std::vector<std::string> argv;
  // The file to run when it is not argv[0].
  std::string executable;
  Environment environment;
  // The child's working folder; empty: ours.
  std::filesystem::path folder;
  Stream input = Stream::null();
  Stream output = Stream::inherit();
  Stream error = Stream::inherit();
  // Descriptors the child keeps besides its standard streams: ours (first) at the child's
  // number (second, 3 or more). Every other descriptor of ours is closed in the child,
  // whatever its close-on-exec flag.
  std::vector<std::pair<int, int>> descriptors;
  Detach detach = Detach::none;
  WhenDropped whenDropped = WhenDropped::leave;
  // A signal the child gets when the thread that launched it ends (with Detach::none only),
  // so a helper that must not outlive us (a machine) dies with us even when we are killed.
  // 0: none.
  int parentDeathSignal = 0;
};

struct ExitStatus {
  int code = -1;   // the exit status when it exited, else -1
  int signal = 0;  // the signal that ended it, else 0
  bool success() const { return code == 0; }
  // False when the outcome could not be read (reaped elsewhere, or not our child).
  bool known() const { return code >= 0 || signal > 0; }
  bool operator==(const ExitStatus&) const = default;
};

class Child;
Result<Child> launch(const Options& options);

// A started child. Move-only; not for use from two threads at once.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Readable once it has ended; -1 where the kernel has no pidfds, or once reaped.
  int pidfd() const { return pidfd_.get(); }
  // Whether it has ended, without reaping it (so its pid stays reserved).
  bool hasEnded();
  // Our ends of captured streams: the writing end for input, reading ends for output and error.
  UniqueFd& input() { return input_; }
  UniqueFd& output() { return output_; }
  UniqueFd& error() { return error_; }

  // Through the pidfd where the kernel has one. False once reaped, or when not ours.
  bool signal(int sig);
  // Reaps it when it has ended; absent while it runs.
  std::optional<ExitStatus> poll();
  // Absent when it still runs after this many seconds of the clock's time. Blocks.
  std::optional<ExitStatus> waitFor(double seconds, const RunLoop& clock);
  ExitStatus wait();
  // SIGKILL, then reaps it.
  ExitStatus kill();
  // Blocks until it has ended without reaping it, so its pid stays reserved and another
  // thread may go on signalling it. False when it is not ours to wait for.
  bool awaitEnd();

  struct Collected {
    ExitStatus status;
    std::string output;
    std::string error;
  };
  // Closes our end of its input, reads captured output and error to their ends, then waits.
  Collected collect();

 private:
  friend Result<Child> launch(const Options& options);
  void drop();

  pid_t pid_ = -1;
  bool ours_ = false;
  UniqueFd pidfd_;
  std::optional<ExitStatus> status_;
  WhenDropped whenDropped_ = WhenDropped::leave;
  UniqueFd input_, output_, error_;
};

// Starts a program. Returns once it runs the program (or failed to), so a failed exec is a
// failed launch: the step and its reason ("exec /x: No such file or directory"), with that
// step's errno as the code. The calling thread forks it: a parent-death signal that the child sets
// fires when this thread ends. The child starts with no signal blocked and every signal at
// its default action.
Result<Child> launch(const Options& options);

struct Outcome {
  int32_t status = 0;  // exit status; 128 + signal number when a signal ended it
  std::string text;    // see the function that filled it
};

// Runs path with args in folder, standard input from /dev/null, standard output
// discarded, standard error captured to its end before the wait. text = the last 300
// characters of standard error (empty when it is not UTF-8). When the tool cannot be
// started: status 127 and the reason.
Outcome run(const std::string& path, const std::vector<std::string>& args,
            const std::filesystem::path& folder);

// Runs path with args in the current folder, standard output captured to its end,
// standard error discarded. Absent when the tool cannot be started.
std::optional<Outcome> output(const std::string& path, const std::vector<std::string>& args);

// A program the host opens for the user (xdg-open and the browser it starts, the main app).
// Under the user unit, which sets TAVRIN_OPEN_OUTSIDE_UNIT=1, such a program must not inherit
// the unit's sandbox (a browser's own sandbox needs namespaces and system calls the unit
// refuses; the unit's private /tmp hides a running browser): the options then run it as a
// transient unit of the user's service manager, with the environment it would have had.
// waitForEnd: the launched process ends with the program, with its exit status. Elsewhere the
// options are returned as they are.
Options forTheUser(Options options, bool waitForEnd);
inline constexpr const char* openOutsideUnitVariable = "TAVRIN_OPEN_OUTSIDE_UNIT";

// The last n code points of s; empty when s is not valid UTF-8.
std::string utf8Tail(const std::string& s, size_t n);

}  // namespace tavrin::Process
