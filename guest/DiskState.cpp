#include "DiskState.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/JsonFile.h"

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
  if (got < magicSize || std::memcmp(buf.data(), magic, magicSize) != 0) return std::nullopt;
  const char* begin = buf.data() + magicSize;
  const char* end = static_cast<const char*>(std::memchr(begin, '\0', got - magicSize));
  if (!end) return std::nullopt;
  JsonFile::Reading reading = JsonFile::parse(std::string_view(begin, static_cast<size_t>(end - begin)));
  if (reading.flaw != JsonFile::Reading::Flaw::none) return std::nullopt;
  return std::move(reading.object);
}

Status DiskState::write(int fd, const nlohmann::json& state) {
  std::string text;
  try {
    text = state.dump();
  } catch (const std::exception& e) {
    return statusFrom(e);  // a text that is not UTF-8
  }
  const size_t magicSize = sizeof(magic) - 1;
  if (magicSize + text.size() + 1 > regionSize) return Status::error("disk state too large");
  std::vector<char> buf(regionSize, 0);
  std::memcpy(buf.data(), magic, magicSize);
  std::memcpy(buf.data() + magicSize, text.data(), text.size());
  size_t off = 0;
  while (off < regionSize) {
    ssize_t n = ::pwrite(fd, buf.data() + off, regionSize - off, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Status::error(std::string("disk write failed: ") + std::strerror(errno), errno);
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return Status::error(std::string("disk sync failed: ") + std::strerror(errno), errno);
  return Status::OK();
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

Status DiskState::update(const std::function<void(nlohmann::json&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  nlohmann::json next = state_;
  try {
    change(next);
  } catch (const std::exception& e) {
    return statusFrom(e);  // nlohmann::json's type errors on a state of another shape, std::stoll's
  }
  if (Status written = write(fd_, next); !written) return written;
  state_ = std::move(next);
  return Status::OK();
}

}  // namespace tavrin::guest
