#pragma once
// A full volume would break the guest's writes and can damage its file system: while the
// guest starts or runs, the free space is checked every interval, and a check below the
// floor is reported once.
// Main loop only.
#include <cstdint>
#include <memory>
#include <optional>

#include "base/WeakSelf.h"
#include "platform/dispatch/RunLoop.h"

namespace tavrin {

class DiskSpaceWatch {
 public:
  // The watched guest; it outlives the watch.
  class Guest {
   public:
    virtual ~Guest() = default;
    virtual std::optional<int64_t> freeBytes() const = 0;  // absent when unreadable
    virtual bool guestUp() const = 0;                      // the watch ends when this turns false
    virtual void diskSpaceLow(int64_t freeBytes) = 0;      // below the floor: the watch has ended
  };
  DiskSpaceWatch(std::shared_ptr<RunLoop> loop, double interval, int64_t floor, Guest& guest);
  ~DiskSpaceWatch();
  DiskSpaceWatch(const DiskSpaceWatch&) = delete;
  DiskSpaceWatch& operator=(const DiskSpaceWatch&) = delete;

  // (Re)starts the periodic check.
  void start();
  void stop();
  bool watching() const { return timer_ != nullptr; }

 private:
  void check();

  std::shared_ptr<RunLoop> loop_;
  double interval_;
  int64_t floor_;
  Guest& guest_;
  std::shared_ptr<Timer> timer_;
  WeakSelf<DiskSpaceWatch> self_{this};
};

}  // namespace tavrin
