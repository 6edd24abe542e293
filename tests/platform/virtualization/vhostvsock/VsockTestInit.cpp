// A tiny init for the real-guest vsock test: loads the modules packed in /modules (in name
// order), then serves on vsock: 5000 echoes, 5001 swallows until end of stream and answers the
// byte count, 5002 sends the number of bytes asked in its first line, 5003 takes "N\n" and opens
// N connections to the host's port 9102, sends 256 KiB on each and shuts each down both ways
// without closing it (so without a reset), then answers "done N\n"; and it connects to the host's
// port 9101 and echoes there. Built static, run by the kernel as /init.
#include <dirent.h>
#include <fcntl.h>
#include <linux/vm_sockets.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

void say(const std::string& line) {
  std::string out = "vsock-test-init: " + line + "\n";
  [[maybe_unused]] ssize_t n = ::write(1, out.data(), out.size());
}

bool writeFully(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void loadModules() {
  std::vector<std::string> names;
  if (DIR* d = ::opendir("/modules")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    int fd = ::open(("/modules/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || (::syscall(SYS_finit_module, fd, "", 0) != 0 && errno != EEXIST))
      say("cannot load " + name + ": " + std::strerror(errno));
    if (fd >= 0) ::close(fd);
  }
}

void echo(int fd) {
  std::vector<char> buffer(65536);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0 || !writeFully(fd, buffer.data(), static_cast<size_t>(n))) break;
  }
  ::close(fd);
}

void sink(int fd) {
  std::vector<char> buffer(65536);
  unsigned long long total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    total += static_cast<unsigned long long>(n);
  }
  std::string answer = std::to_string(total) + "\n";
  writeFully(fd, answer.data(), answer.size());
  ::close(fd);
}

void source(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  unsigned long long left = std::strtoull(line.c_str(), nullptr, 10);
  std::vector<char> buffer(65536);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>(i * 7);
  while (left > 0) {
    size_t step = static_cast<size_t>(std::min<unsigned long long>(left, buffer.size()));
    if (!writeFully(fd, buffer.data(), step)) break;
    left -= step;
  }
  ::close(fd);
}

int connectHost(unsigned port) {
  int fd = ::socket(AF_VSOCK, SOCK_STREAM, 0);
  sockaddr_vm addr{};
  addr.svm_family = AF_VSOCK;
  addr.svm_port = port;
  addr.svm_cid = VMADDR_CID_HOST;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

void halfClose(int control) {
  std::string line;
  char c;
  while (::read(control, &c, 1) == 1 && c != '\n') line.push_back(c);
  const unsigned long count = std::strtoul(line.c_str(), nullptr, 10);
  const std::vector<char> bytes(256 * 1024, 'h');
  unsigned long done = 0;
  for (unsigned long i = 0; i < count; ++i) {
    int fd = connectHost(9102);
    if (fd < 0) {
      say("cannot connect to host port 9102: " + std::string(std::strerror(errno)));
      break;
    }
    if (writeFully(fd, bytes.data(), bytes.size()) && ::shutdown(fd, SHUT_RDWR) == 0) ++done;
    // Kept open: a close would let the guest reset the connection after a while.
  }
  std::string answer = "done " + std::to_string(done) + "\n";
  writeFully(control, answer.data(), answer.size());
  ::close(control);
}

// The port's listening socket; -1 when it cannot listen.
int listenOn(unsigned port) {
  int listener = ::socket(AF_VSOCK, SOCK_STREAM, 0);
  sockaddr_vm addr{};
  addr.svm_family = AF_VSOCK;
  addr.svm_port = port;
  addr.svm_cid = VMADDR_CID_ANY;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0) {
    say("cannot listen on port " + std::to_string(port) + ": " + std::strerror(errno));
    return -1;
  }
  return listener;
}

void serve(int listener, void (*handler)(int)) {
  if (listener < 0) return;
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0) std::thread(handler, fd).detach();
  }
}

void callHost() {
  for (int attempt = 0; attempt < 600; ++attempt) {
    int fd = connectHost(9101);
    if (fd >= 0) {
      say("connected to host port 9101");
      echo(fd);
      return;
    }
    ::usleep(100000);
  }
  say("host port 9101 never answered");
}

}  // namespace

int main() {
  ::mkdir("/dev", 0755);
  ::mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
  int console = ::open("/dev/console", O_RDWR);
  if (console >= 0) {
    ::dup2(console, 1);
    ::dup2(console, 2);
  }
  // A thousand connections held open, and then some.
  rlimit files{4096, 4096};
  ::setrlimit(RLIMIT_NOFILE, &files);
  loadModules();
  // Every port listens before the host hears from the guest: the tests take the guest's call
  // on 9101 as the sign that its services are up.
  std::thread(serve, listenOn(5000), echo).detach();
  std::thread(serve, listenOn(5001), sink).detach();
  std::thread(serve, listenOn(5002), source).detach();
  std::thread(serve, listenOn(5003), halfClose).detach();
  std::thread(callHost).detach();
  say("ready");
  for (;;) ::pause();
}
