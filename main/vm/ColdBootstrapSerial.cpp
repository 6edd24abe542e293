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
  if (!openPipe(inputRead_, inputWrite_)) throw std::system_error(errno, std::generic_category(), "pipe");
  // Only our end never blocks: the guest's end stays an ordinary blocking input.
  ::fcntl(inputWrite_.get(), F_SETFL, ::fcntl(inputWrite_.get(), F_GETFL) | O_NONBLOCK);
  reader_.reset(::open(consoleLog.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!reader_) throw std::system_error(errno, std::generic_category(), consoleLog.string());
}

ColdBootstrapSerial::~ColdBootstrapSerial() {
  closeAfterStop();
}

void ColdBootstrapSerial::cancelWaiting() {
  active = false;
  tail.clear();
  reader_.reset();
}

void ColdBootstrapSerial::closeAfterStop() {
  cancelWaiting();
  inputWrite_.reset();
  inputRead_.reset();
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
    n = ::read(reader_.get(), buf, sizeof buf);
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
    if (!writeAll(inputWrite_.get(), command)) return {Outcome::failed, ioFailedMessage};
    return {Outcome::delivered, {}};
  }

  if (tail.size() > 1024) tail.erase(0, tail.size() - 1024);
  return {Outcome::waiting, {}};
}

}  // namespace tavrin
