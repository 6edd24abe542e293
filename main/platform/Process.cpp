/*
 * Starts a program with posix_spawn, collects one of its output streams through a pipe and turns
 * its end into one status number. Both public runners share a single spawn-and-wait step and
 * differ in the stream kept, the working folder and how they report a failed start. The calling
 * thread blocks until the child has closed the stream and been waited for. Text kept from standard
 * error is cut on character boundaries after a UTF-8 check.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tavrin::Process {

namespace {

// A pid below 0 means nothing was started and error holds the errno value; otherwise captured and
// status describe the finished child.
struct Spawned {
  pid_t pid = -1;
  int error = 0;
  std::string captured;
  int32_t status = 0;
};

// captureFd: 1 or 2, the stream read back; the other one goes to /dev/null.
Spawned spawnAndWait(const std::string& path, const std::vector<std::string>& args, const char* folder,
                     int captureFd) {
  Spawned s;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    s.error = errno;
    return s;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, captureFd == 1 ? 2 : 1, "/dev/null", O_WRONLY, 0);
  // The pipe ends are close-on-exec, but the copy dup2 makes is not, so the tool keeps just the
  // stream it writes to.
  posix_spawn_file_actions_adddup2(&actions, fds[1], captureFd);
  if (folder) posix_spawn_file_actions_addchdir_np(&actions, folder);
  // Descriptors other threads opened without close-on-exec stay with us.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // posix_spawn returns the error number instead of setting errno.
  int rc = ::posix_spawn(&s.pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    s.error = rc;
    s.pid = -1;
    return s;
  }
  // Drained before waitpid: a child blocked on a full pipe would not exit, and both sides would
  // wait for ever.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      s.captured.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fds[0]);
  int wstatus = 0;
  pid_t w;
  do {
    w = ::waitpid(s.pid, &wstatus, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) {
    s.status = -1;  // someone else reaped it: its outcome is unknown, so not a success
  } else if (WIFEXITED(wstatus)) {
    s.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    // A child ended by SIGKILL, number 9, gives 137.
    s.status = 128 + WTERMSIG(wstatus);
  } else {
    s.status = -1;
  }
  return s;
}

bool validUTF8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The least code point each length may carry, indexed by length: C0 AF decodes to 0x2F, below
    // 0x80, so this overlong form is refused.
    static constexpr uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string utf8Tail(const std::string& s, size_t n) {
  if (!validUTF8(s)) return "";
  size_t count = 0;
  size_t i = s.size();
  while (i > 0 && count < n) {
    --i;
    // Continuation bytes are not counted, so the walk stops on a lead byte: for 61 C3 A9 and n = 1
    // it passes A9, counts C3 and returns those two bytes.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++count;
  }
  return s.substr(i);
}

Outcome run(const std::string& path, const std::vector<std::string>& args,
            const std::filesystem::path& folder) {
  Spawned s = spawnAndWait(path, args, folder.c_str(), 2);
  if (s.pid < 0) return {127, std::strerror(s.error)};
  return {s.status, utf8Tail(s.captured, 300)};
}

std::optional<Outcome> output(const std::string& path, const std::vector<std::string>& args) {
  Spawned s = spawnAndWait(path, args, nullptr, 1);
  if (s.pid < 0) return std::nullopt;
  return Outcome{s.status, std::move(s.captured)};
}

}  // namespace tavrin::Process
