#pragma once
// Copies of a whole disk image and their put-back: a copy-on-write clone, a sparse full copy
// for volumes that cannot clone, and a rename that replaces a file durably. Every operation
// answers ok, or failed with its errno as the code and strerror's text as the message, and
// never leaves a partial file under the final name.
// Any thread; a full copy blocks, so the updater runs it on a worker.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/Status.h"

namespace tavrin {

class DiskCopy {
 public:
  virtual ~DiskCopy() = default;
  // Flushes the file's data to the storage device.
  virtual Status flush(const std::filesystem::path& file) = 0;
  // A new file `to` sharing `from`'s blocks (FICLONE); `to` must not exist. Durable on success.
  virtual Status clone(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Copies only the data regions of `from` into a temporary name beside `to`, syncs it and
  // renames it onto `to`; holes stay holes.
  virtual Status fullCopy(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // rename(2) of `from` onto `to`, then an fsync of both folders; ok once the rename is done.
  // With keepOld, the replaced file first gets that second name (a hard link, any older file
  // there removed), so the rename frees none of its blocks: on ext4 freeing a big image's
  // blocks holds the rename for a long time. A link that cannot be made is no failure.
  virtual Status replace(const std::filesystem::path& from, const std::filesystem::path& to,
                         const std::filesystem::path& keepOld = {}) = 0;
  // The bytes the file's blocks take on its volume (what a full copy of it needs); failed
  // when it cannot be read.
  virtual Result<int64_t> allocatedBytes(const std::filesystem::path& file) = 0;
};

std::shared_ptr<DiskCopy> realDiskCopy();

// A failure with this errno, as DiskCopy reports one: strerror's text, the errno as the code.
Status diskCopyFailure(int error);

// The temporary name a full copy onto `to` writes first.
std::filesystem::path partialCopyName(const std::filesystem::path& to);

}  // namespace tavrin
