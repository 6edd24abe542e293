/*
 * Starts a program by forking twice: the middle process opens a session, forks the process that
 * will run the program and exits, so the program is orphaned and the caller reaps only the middle
 * one. A close-on-exec pipe brings back the errno of a failed second fork or exec. A successful
 * exec closes it, and the caller takes the end of file as success.
 */
#include "platform/DetachedProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace tavrin::DetachedProcess {

int spawn(const Spec& spec) {
  // Everything the children need is built before fork: after it only async-signal-safe calls.
  std::vector<char*> argv, envp;
  for (const auto& a : spec.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (spec.environment)
    for (const auto& e : *spec.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char** env = spec.environment ? envp.data() : environ;
  const char* exe = spec.executable.c_str();
  struct rlimit rl {};
  // Bounds the fallback loop over descriptors, since the limit can be huge or infinite.
  int maxFd =
      ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536 ? static_cast<int>(rl.rlim_cur) : 65536;
  const bool nullStreams = spec.nullStreams;

  int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nullFd < 0) return errno;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(nullFd);
    return e;
  }

  pid_t middle = ::fork();
  if (middle < 0) {
    int e = errno;
    ::close(nullFd);
    ::close(report[0]);
    ::close(report[1]);
    return e;
  }
  if (middle == 0) {
    ::setsid();
    pid_t child = ::fork();
    if (child != 0) {
      if (child < 0) {
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
      }
      ::_exit(0);
    }
    if (nullStreams) {
      ::dup2(nullFd, 0);
      ::dup2(nullFd, 1);
      ::dup2(nullFd, 2);
    }
    // Exec keeps the signal mask and ignored signals, so both are reset before it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGQUIT}) ::signal(s, SIG_DFL);
    (void)!::chdir("/");
    // None of our descriptors (the disk lock, listening sockets) may live on in the child.
    if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0)
      for (int fd = 3; fd < maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::execve(exe, argv.data(), env);
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(nullFd);
  ::close(report[1]);
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  // Waits until the exec has succeeded or failed. The caller's own write end had to be closed
  // first, or the end of file would never come.
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

}  // namespace tavrin::DetachedProcess
