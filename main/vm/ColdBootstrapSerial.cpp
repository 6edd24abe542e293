/*
 * Waits for a shell prompt at the end of the console log and answers it with one command through a
 * pipe. open sets up the pipe and the log reader, then repeated poll calls gather output in tail
 * until the prompt, the deadline or an error ends the wait. Ending the wait closes only the
 * reader; the pipe stays open until closeAfterStop, so the guest keeps its input.
 */
#include "vm/ColdBootstrapSerial.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/Uuid.h"

namespace tavrin {

ColdBootstrapSerial::ColdBootstrapSerial(double uptime, double timeout)
    : generation(makeUUID()), deadline(uptime + timeout), timeout(timeout) {}

Result<std::unique_ptr<ColdBootstrapSerial>> ColdBootstrapSerial::open(
    const std::filesystem::path& consoleLog, double uptime, double timeout) {
  auto failed = [](const std::string& what) {
    // Saved first, because building the message could change errno.
    int e = errno;
    return Status::error(std::system_error(e, std::generic_category(), what).what(), e);
  };
  std::unique_ptr<ColdBootstrapSerial> s(new ColdBootstrapSerial(uptime, timeout));
  if (!openPipe(s->inputRead_, s->inputWrite_)) return failed("pipe");
  // Only our end never blocks: the guest's end stays an ordinary blocking input.
  ::fcntl(s->inputWrite_.get(), F_SETFL, ::fcntl(s->inputWrite_.get(), F_GETFL) | O_NONBLOCK);
  s->reader_.reset(::open(consoleLog.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!s->reader_) return failed(consoleLog.string());
  return s;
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
  // Reaching the deadline counts as late: armed at 100 with a timeout of 30, a poll at 130 fails
  // without reading, even if the prompt is already in the log.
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
  // At the end of the log n is 0 and nothing is added.
  tail.append(buf, static_cast<size_t>(n));

  // The prompt is ASCII, and a replacing UTF-8 decode never swallows an ASCII byte,
  // so matching the bytes without carriage returns is matching the decoded text.
  std::string text;
  text.reserve(tail.size());
  for (char c : tail)
    if (c != '\r') text.push_back(c);
  if (text.size() >= prompt.size() && text.compare(text.size() - prompt.size(), prompt.size(), prompt) == 0) {
    delivered = true;
    // Stops the wait before writing, so a failed write is not retried: later polls return
    // inactive.
    cancelWaiting();
    if (!writeAll(inputWrite_.get(), command)) return {Outcome::failed, ioFailedMessage};
    return {Outcome::delivered, {}};
  }

  // Trimmed after the match, keeping the newest bytes so that a prompt split between two polls can
  // still be joined. A tail of 5000 bytes loses its first 3976.
  if (tail.size() > 1024) tail.erase(0, tail.size() - 1024);
  return {Outcome::waiting, {}};
}

}  // namespace tavrin
