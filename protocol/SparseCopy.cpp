#include "protocol/SparseCopy.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tavrin::SparseCopy {

namespace {

// Small enough that a progress report and a cancel come several times a second.
constexpr off_t progressStep = 64 << 20;

// The data regions of `in` below `size`, in order, until `each` answers non-zero.
template <typename Each>
int eachRegion(int in, off_t size, Each each) {
  off_t pos = 0;
  while (pos < size) {
    off_t data = ::lseek(in, pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole remains
      return errno;
    }
    if (data >= size) break;
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) return errno;
    hole = std::min(hole, size);
    if (int e = each(data, hole - data)) return e;
    pos = hole;
  }
  return 0;
}

// Where copy_file_range cannot copy between these two files (another kind of volume).
bool crossVolume(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// [offset, offset+length) by read and write, in a bounded buffer.
int readWrite(int in, int out, off_t offset, off_t length, uint64_t& copied, const Progress& progress) {
  std::vector<char> buffer(1 << 20);
  while (length > 0) {
    ssize_t n =
        ::pread(in, buffer.data(), static_cast<size_t>(std::min<off_t>(length, buffer.size())), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    for (ssize_t written = 0; written < n;) {
      ssize_t w = ::pwrite(out, buffer.data() + written, static_cast<size_t>(n - written), offset + written);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      written += w;
    }
    offset += n;
    length -= n;
    copied += static_cast<uint64_t>(n);
    if (progress && !progress(copied)) return ECANCELED;
  }
  return 0;
}

Status failure(int error) {
  return Status::error(std::strerror(error), error);
}

}  // namespace

Status copyData(int in, int out, off_t size, const Progress& progress) {
  uint64_t copied = 0;
  bool byReadWrite = false;
  const int error = eachRegion(in, size, [&](off_t offset, off_t length) {
    off_t inOff = offset, outOff = offset;
    while (length > 0) {
      if (byReadWrite) return readWrite(in, out, inOff, length, copied, progress);
      const off_t step = progress ? std::min(length, progressStep) : length;
      ssize_t n = ::copy_file_range(in, &inOff, out, &outOff, static_cast<size_t>(step), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (copied == 0 && crossVolume(errno)) {
          byReadWrite = true;
          continue;
        }
        return errno;
      }
      if (n == 0) return EIO;  // the source shrank under us
      length -= n;
      copied += static_cast<uint64_t>(n);
      if (progress && !progress(copied)) return ECANCELED;
    }
    return 0;
  });
  return error ? failure(error) : Status::OK();
}

Result<int64_t> dataBytes(int in, off_t size) {
  int64_t bytes = 0;
  const int error = eachRegion(in, size, [&](off_t, off_t length) {
    bytes += length;
    return 0;
  });
  if (error) return failure(error);
  return bytes;
}

}  // namespace tavrin::SparseCopy
