/*
 * Hands out the process's own arguments from a mutex-guarded copy once one has been stored, and
 * otherwise parses them from procfs, along with the process id.
 */
#include "platform/ProcessInfo.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

namespace tavrin::ProcessInfo {

namespace {
std::mutex gMutex;
std::optional<std::vector<std::string>> gArgs;
}  // namespace

std::vector<std::string> arguments() {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    // The fallback below is not stored, so each call before setArguments() reads the file again.
    if (gArgs) return *gArgs;
  }
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  // Each argument ends with a NUL, so two NULs in a row yield an empty argument, which is kept.
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

void setArguments(std::vector<std::string> args) {
  std::lock_guard<std::mutex> lock(gMutex);
  gArgs = std::move(args);
}

void setArguments(int argc, char** argv) {
  setArguments(std::vector<std::string>(argv, argv + argc));
}

int pid() {
  return static_cast<int>(::getpid());
}

}  // namespace tavrin::ProcessInfo
