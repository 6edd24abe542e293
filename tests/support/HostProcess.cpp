/*
 * Starts programs as child processes for the tests and waits on them in real time. The constructor
 * turns a path, arguments, extra environment and log file into one Process launch and keeps the
 * resulting child, which the other methods act on. Waits use either the shared real clock or a
 * polling loop on the steady clock, so virtual time plays no part here.
 */
#include "support/HostProcess.h"

#include <fcntl.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/dispatch/RealRunLoop.h"

namespace tavrin::test {

namespace {
std::optional<int> asNumber(const std::optional<Process::ExitStatus>& s) {
  if (!s) return std::nullopt;
  // Keeps exits and kills apart: exit code 3 stays 3, while a child ended by signal 9 gives -1 - 9
  // = -10.
  return s->code >= 0 ? s->code : -1 - s->signal;
}
}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& extraEnv, const std::filesystem::path& logFile,
                           int parentDeathSignal) {
  UniqueFd log;
  if (!logFile.empty()) {
    log.reset(::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!log) throw std::runtime_error("cannot open " + logFile.string());
  }
  Process::Options options;
  options.argv = {program.string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.environment = Process::Environment::inherited(extraEnv);
  // log still owns the descriptor and closes it when the constructor returns, so it has to outlive
  // the launch below.
  options.output = options.error = log ? Process::Stream::descriptor(log.get()) : Process::Stream::null();
  options.whenDropped = Process::WhenDropped::killAndReap;
  options.parentDeathSignal = parentDeathSignal;
  auto launched = Process::launch(options);
  if (!launched) throw std::runtime_error("cannot start " + program.string() + ": " + launched.message());
  child_ = std::move(*launched);
}

bool ChildProcess::running() {
  return !child_.poll();
}

std::optional<int> ChildProcess::waitExit(double timeoutSeconds) {
  return asNumber(child_.waitFor(timeoutSeconds, realClock()));
}

void ChildProcess::signal(int sig) {
  child_.signal(sig);
}

bool eventually(const std::function<bool()>& cond, double timeoutSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  for (;;) {
    if (cond()) return true;
    // Checked after cond, so cond runs at least once even with a zero timeout, and once more after
    // the last sleep.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> hostArgs(const std::filesystem::path& dataHome) {
  return {"--tavrin-data-home", dataHome.string()};
}

const RunLoop& realClock() {
  static const RealRunLoop clock;
  return clock;
}

}  // namespace tavrin::test
