#pragma once
// The one owner of a file descriptor: closes it when it goes, moves but never copies.
// Any thread; one owner is used from one thread at a time.
#include <string>
#include <string_view>

namespace tavrin {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Hands the descriptor over; this owner no longer closes it.
  [[nodiscard]] int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (errno is kept as it was) and takes fd instead.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Both ends of a new pipe, close-on-exec. False when none could be made (errno set).
bool openPipe(UniqueFd& readEnd, UniqueFd& writeEnd);

// Writes all of data, through interrupted and short writes; a socket whose peer has gone
// raises no SIGPIPE. False on an error (errno set).
bool writeAll(int fd, std::string_view data);
// Appends everything up to the end of the stream to out. False on a read error (errno set),
// with what came before it appended.
bool readAll(int fd, std::string& out);

}  // namespace tavrin
