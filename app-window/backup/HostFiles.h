#pragma once
// What the app reads of the host's files for a backup, each read bounded: the status file and
// the files that show an update under way (during which the host drops "stop").
// Any thread.
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tavrin::backup {

// The host's state files are a few hundred bytes; anything larger is not one.
constexpr size_t maxStateFile = 1 << 20;

// The JSON object in `file`, read whole; anything else (missing, larger than `limit`, not
// JSON, not an object) reads as the empty object.
nlohmann::json readObject(const std::filesystem::path& file, size_t limit = maxStateFile);

struct HostStatus {
  bool present = false;  // the file held an object with a "state" text
  std::string state;
  int pid = 0;
  std::optional<double> bootStartedAt;
};
HostStatus readStatus(const std::filesystem::path& supportDir);

// A process with that id exists (signal 0).
bool processAlive(int pid);

// How long an OS update run may take before its journal names a phase: the guest's status
// and request answers (120 s and 60 s) and some slack.
constexpr double runWithoutPhase = 300;

// The host's own words while an OS update or a guest update is under way, as the files in
// supportDir show it; absent when none is. now: seconds since 1970.
std::optional<std::string> updateUnderWay(const std::filesystem::path& supportDir, double now);

}  // namespace tavrin::backup
