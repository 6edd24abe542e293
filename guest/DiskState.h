#pragma once
// The guest's persistent state (installed release, boot count, and what other services
// keep) lives in the header region of its root disk, so copying or restoring disk.img
// on the host really rolls the guest back.
// Layout: bytes 0-15 the magic "TAVRINOS-DISK-1\n", then a JSON object ended by a NUL,
// all within the first 64 KiB.
// Any thread: a lock guards the state.
#include <cstddef>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/Status.h"

namespace tavrin::guest {

class DiskState {
 public:
  static constexpr size_t regionSize = 65536;
  static constexpr char magic[17] = "TAVRINOS-DISK-1\n";

  // Absent when the region holds no valid state (not a TavrinOS disk).
  static std::optional<nlohmann::json> read(int fd);
  // Writes the region whole and syncs it.
  static Status write(int fd, const nlohmann::json& state);

  // The state of the running guest's disk. Thread-safe.
  static DiskState& shared();
  void attach(int fd, nlohmann::json state);
  nlohmann::json get();
  // Applies change to the state and writes it to the disk. On an error (the change threw, or
  // the disk cannot be written) the state stays as it was.
  Status update(const std::function<void(nlohmann::json&)>& change);

 private:
  std::mutex mutex_;
  int fd_ = -1;
  nlohmann::json state_ = nlohmann::json::object();
};

}  // namespace tavrin::guest
