#include "platform/LogSink.h"

#include <unistd.h>

#include <atomic>

namespace tavrin::LogSink {

namespace {
// Constant-initialised, so a writer installed during static initialisation is never lost.
constinit std::atomic<Writer> gWriter{nullptr};
}  // namespace

void install(Writer writer) {
  gWriter.store(writer);
}

void write(const std::string& message) {
  if (Writer w = gWriter.load()) {
    w(message);
    return;
  }
  std::string line = message + "\n";
  // Best effort: a message that cannot be written is dropped.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace tavrin::LogSink
