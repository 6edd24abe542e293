#include "base/LogSink.h"

#include <unistd.h>

namespace tavrin::LogSink {

void write(const Writer& writer, const std::string& message) {
  if (writer) {
    writer(message);
    return;
  }
  std::string line = message + "\n";
  // Best effort: a message that cannot be written is dropped.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace tavrin::LogSink
