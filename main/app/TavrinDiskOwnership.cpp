/*
 * Claims the guest disk through a lock file without waiting; fd_ is set exactly while the claim is
 * held.
 */
#include "app/TavrinDiskOwnership.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "basics/TavrinShared.h"

namespace tavrin {

std::filesystem::path TavrinDiskOwnership::lockFile() {
  return TavrinShared::osDir() / "disk-owner.lock";
}

Status TavrinDiskOwnership::acquire() {
  if (fd_) return Status::OK();
  // Close-on-exec keeps a program started by the host from inheriting the descriptor and, with it,
  // the lock.
  fd_.reset(::open(lockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd_) {
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return Status::OK();
    fd_.reset();
  }
  return Status::error("Another process owns this Tavrin disk");
}

void TavrinDiskOwnership::release() {
  if (!fd_) return;
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

}  // namespace tavrin
