#include "vm/ColdBootstrapSerial.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/Uuid.h"

namespace tavrin {

ColdBootstrapSerial::ColdBootstrapSerial(const std::filesystem::path& consoleLog, double uptime,
                                         double timeout)
    : generation(makeUUID()), deadline(uptime + timeout), timeout(timeout) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  inputRead_ = fds[0];
  inputWrite_ = fds[1];
  // Only our end never blocks: the guest's end stays an ordinary blocking input.
  ::fcntl(inputWrite_, F_SETFL, ::fcntl(inputWrite_, F_GETFL) | O_NONBLOCK);
  reader_ = ::open(consoleLog.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (reader_ < 0) {
    int e = errno;
    closeFD(inputRead_);
    closeFD(inputWrite_);
    throw std::system_error(e, std::generic_category(), consoleLog.string());
  }
}

ColdBootstrapSerial::~ColdBootstrapSerial() {
  closeAfterStop();
}

void ColdBootstrapSerial::closeFD(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void ColdBootstrapSerial::cancelWaiting() {
  active = false;
  tail.clear();
  closeFD(reader_);
}

void ColdBootstrapSerial::closeAfterStop() {
  cancelWaiting();
  closeFD(inputWrite_);
  closeFD(inputRead_);
}

ColdBootstrapSerial::Outcome ColdBootstrapSerial::poll(const std::string& gen, double now) {
  if (gen != generation || !active) return {Outcome::inactive, {}};
  if (!(now < deadline)) {
    cancelWaiting();
    return {Outcome::failed, timedOutMessage};
  }

  char buf[65536];
  ssize_t n;
  do {
    n = ::read(reader_, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    cancelWaiting();
    return {Outcome::failed, ioFailedMessage};
  }
  tail.append(buf, static_cast<size_t>(n));

  // The prompt is ASCII, and a replacing UTF-8 decode never swallows an ASCII byte,
  // so matching the bytes without carriage returns is matching the decoded text.
  std::string text;
  text.reserve(tail.size());
  for (char c : tail)
    if (c != '\r') text.push_back(c);
  if (text.size() >= prompt.size() && text.compare(text.size() - prompt.size(), prompt.size(), prompt) == 0) {
    delivered = true;
    cancelWaiting();
    size_t written = 0;
    while (written < command.size()) {
      ssize_t w = ::write(inputWrite_, command.data() + written, command.size() - written);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return {Outcome::failed, ioFailedMessage};
      written += static_cast<size_t>(w);
    }
    return {Outcome::delivered, {}};
  }

  if (tail.size() > 1024) tail.erase(0, tail.size() - 1024);
  return {Outcome::waiting, {}};
}

}  // namespace tavrin
