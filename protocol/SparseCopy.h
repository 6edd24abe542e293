#pragma once
// The data of one file copied into another at the same offsets, region by region
// (SEEK_DATA/SEEK_HOLE with copy_file_range, or read and write where the two volumes cannot
// copy between them), so the holes of a sparse disk image stay holes.
// The host's disk copies and the app's backup both copy this way.
// Any thread; a copy blocks until it ends.
#include <sys/types.h>

#include <cstdint>
#include <functional>

#include "base/Status.h"

namespace tavrin::SparseCopy {

// Told the bytes copied so far; false stops the copy (ECANCELED).
using Progress = std::function<bool(uint64_t copied)>;

// Copies the data regions of `in` below `size` into `out`, whose size the caller has set.
// Failed with the errno of the failure as the code and its strerror text; EIO when the source
// shrank under the copy.
Status copyData(int in, int out, off_t size, const Progress& progress = {});

// The bytes of the data regions of `in` below `size` (what copyData copies); failed the same
// way when the regions cannot be read.
Result<int64_t> dataBytes(int in, off_t size);

}  // namespace tavrin::SparseCopy
