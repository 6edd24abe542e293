/*
 * Puts console text on standard output under one mutex, so lines and raw writes from different
 * threads do not mix.
 */
#include "Console.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "VsockServer.h"

namespace tavrin::guest::Console {

namespace {
std::mutex gMutex;
const auto gBoot = std::chrono::steady_clock::now();

}  // namespace

void line(const std::string& text) {
  double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - gBoot).count();
  char stamp[32];
  // The fraction is cut, not rounded, so it stays within six digits: 1.2345678 seconds gives "[
  // 1.234567] ".
  std::snprintf(stamp, sizeof stamp, "[%5d.%06d] ", static_cast<int>(t),
                static_cast<int>((t - static_cast<int>(t)) * 1e6));
  std::lock_guard<std::mutex> lock(gMutex);
  Vsock::writeAll(STDOUT_FILENO, stamp + text + "\n");
}

void write(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(gMutex);
  Vsock::writeAll(STDOUT_FILENO, bytes);
}

}  // namespace tavrin::guest::Console
