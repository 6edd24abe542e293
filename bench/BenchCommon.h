#pragma once
// What the benchmarks share: elapsed time, the wall's clock, a file's text, and the host's status file.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dispatch/RealRunLoop.h"

namespace tavrin::bench {

using Clock = std::chrono::steady_clock;

// The middle value (the mean of the two middle ones for an even count); 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

inline double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// For waits on real processes.
inline const RunLoop& wallClock() {
  static const RealRunLoop clock;
  return clock;
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// host-status.json of a data home; an empty object when it cannot be read.
inline nlohmann::json hostStatus(const std::filesystem::path& dataHome) {
  auto j = nlohmann::json::parse(readFile(dataHome / "host-status.json"), nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

inline std::string hostState(const std::filesystem::path& dataHome) {
  return hostStatus(dataHome).value("state", "");
}

}  // namespace tavrin::bench
