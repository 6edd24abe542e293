#pragma once
// The disk lock: one process owns the guest disk of an OS folder while it runs. Main loop only (a
// launch step takes it).
#include <filesystem>

#include "base/Status.h"
#include "base/UniqueFd.h"

namespace tavrin {

// Only one process may own the guest disk of an OS folder: an exclusive flock on
// os/disk-owner.lock, held until the process ends.
class TavrinDiskOwnership {
 public:
  TavrinDiskOwnership() = default;
  ~TavrinDiskOwnership() { release(); }
  TavrinDiskOwnership(const TavrinDiskOwnership&) = delete;
  TavrinDiskOwnership& operator=(const TavrinDiskOwnership&) = delete;

  static std::filesystem::path lockFile();
  // Fails with "Another process owns this Tavrin disk".
  Status acquire();
  void release();
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

}  // namespace tavrin
