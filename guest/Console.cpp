#include "Console.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace tavrin::guest::Console {

namespace {
std::mutex gMutex;
const auto gBoot = std::chrono::steady_clock::now();

void writeAll(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}
}  // namespace

void line(const std::string& text) {
  double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - gBoot).count();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "[%5d.%06d] ", static_cast<int>(t),
                static_cast<int>((t - static_cast<int>(t)) * 1e6));
  std::lock_guard<std::mutex> lock(gMutex);
  writeAll(stamp + text + "\n");
}

void write(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(gMutex);
  writeAll(bytes);
}

}  // namespace tavrin::guest::Console
