#pragma once
// Runs a program (the bundled host, tavrin-guest, tavrinctl) as a real child process
// with the test's HOME and XDG folders, and waits for what it does.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Process.h"

namespace tavrin::test {

class ChildProcess {
 public:
  // Starts program with args; the environment is this process's (the fixture's HOME and XDG
  // variables included) plus extraEnv ("NAME=value", replacing a variable of that name).
  // Standard output and error go to logFile when given, else are discarded. parentDeathSignal
  // (0: none) reaches the child when the thread that started it ends, as when ctest kills the
  // test at its timeout: a machine must not outlive its test.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::vector<std::string>& extraEnv = {}, const std::filesystem::path& logFile = {},
               int parentDeathSignal = 0);
  // Dropping it kills and reaps a child still running.

  pid_t pid() const { return child_.pid(); }
  bool running();
  // Exit status when it exits within timeout seconds of real time; -1 - signal when killed by one.
  std::optional<int> waitExit(double timeoutSeconds);
  void signal(int sig);

 private:
  Process::Child child_;
};

// Polls cond in real time for up to timeoutSeconds: for real processes and threads only;
// what runs on the virtual loop is advanced, not waited for.
bool eventually(const std::function<bool()>& cond, double timeoutSeconds = 10);
// The wall's clock, for waits on real processes.
const RunLoop& realClock();

// The bundled host started on dataHome.
std::vector<std::string> hostArgs(const std::filesystem::path& dataHome);

}  // namespace tavrin::test
