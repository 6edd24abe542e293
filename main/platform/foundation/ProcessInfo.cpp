#include "platform/foundation/ProcessInfo.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace tavrin::ProcessInfo {

namespace {

std::vector<std::string> readArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> arguments() {
  // Read once, at the launch's first use: every location depends on them, and a later read
  // that failed (no descriptor left in a burst of connections) would move the data home.
  static const std::vector<std::string> args = readArguments();
  // A first read that failed is no answer to keep: a process always has its program path.
  return args.empty() ? readArguments() : args;
}

int pid() {
  return static_cast<int>(::getpid());
}

std::optional<uint64_t> startTime(int pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name may hold spaces and parentheses: count fields after its last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i < 22; ++i)
    if (!(fields >> field)) return std::nullopt;
  uint64_t ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  return ticks;
}

}  // namespace tavrin::ProcessInfo
