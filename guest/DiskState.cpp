/*
 * Loads and saves one JSON object in the disk's header region and keeps the running guest's copy
 * in memory behind a mutex. attach has to come before the first update, because until then fd_ is
 * -1 and the write throws.
 */
#include "DiskState.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace tavrin::guest {

std::optional<nlohmann::json> DiskState::read(int fd) {
  std::vector<char> buf(regionSize, 0);
  size_t got = 0;
  while (got < regionSize) {
    ssize_t n = ::pread(fd, buf.data() + got, regionSize - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const size_t magicSize = sizeof(magic) - 1;
  // A file shorter than the region is accepted, provided the magic and the ending NUL lie within
  // the bytes read.
  if (got < magicSize || std::memcmp(buf.data(), magic, magicSize) != 0) return std::nullopt;
  const char* begin = buf.data() + magicSize;
  const char* end = static_cast<const char*>(std::memchr(begin, '\0', got - magicSize));
  if (!end) return std::nullopt;
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // also ends as absent.
  auto j = nlohmann::json::parse(begin, end, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

void DiskState::write(int fd, const nlohmann::json& state) {
  std::string text = state.dump();
  const size_t magicSize = sizeof(magic) - 1;
  // The 1 is for the ending NUL, which leaves 65536 - 16 - 1 = 65519 bytes for the text.
  if (magicSize + text.size() + 1 > regionSize) throw std::runtime_error("disk state too large");
  // The zeros supply that NUL and overwrite what a longer earlier state left behind.
  std::vector<char> buf(regionSize, 0);
  std::memcpy(buf.data(), magic, magicSize);
  std::memcpy(buf.data() + magicSize, text.data(), text.size());
  size_t off = 0;
  while (off < regionSize) {
    ssize_t n = ::pwrite(fd, buf.data() + off, regionSize - off, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("disk write failed: ") + std::strerror(errno));
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) throw std::runtime_error(std::string("disk sync failed: ") + std::strerror(errno));
}

DiskState& DiskState::shared() {
  static DiskState* state = new DiskState;
  return *state;
}

void DiskState::attach(int fd, nlohmann::json state) {
  std::lock_guard<std::mutex> lock(mutex_);
  fd_ = fd;
  state_ = std::move(state);
}

nlohmann::json DiskState::get() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void DiskState::update(const std::function<void(nlohmann::json&)>& change) {
  // Held while change runs, so change must not call get or update. If change or the write throws,
  // state_ keeps its old value.
  std::lock_guard<std::mutex> lock(mutex_);
  nlohmann::json next = state_;
  change(next);
  write(fd_, next);
  state_ = std::move(next);
}

}  // namespace tavrin::guest
