#include "app/TavrinDiskOwnership.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "basics/TavrinShared.h"
#include "guestupdate/TavrinUpdate.h"

namespace tavrin {

std::filesystem::path TavrinDiskOwnership::lockFile() {
  return TavrinShared::osDir() / "disk-owner.lock";
}

void TavrinDiskOwnership::acquire() {
  if (fd_ >= 0) return;
  fd_ = ::open(lockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    ::close(fd_);
    fd_ = -1;
  }
  throw TavrinUpdate::error("Another process owns this Tavrin disk");
}

void TavrinDiskOwnership::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace tavrin
