#include "basics/Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <mutex>

#include "basics/TavrinShared.h"
#include "platform/DateText.h"
#include "platform/LogSink.h"
#include "platform/UniqueFd.h"

namespace tavrin {

// The platform layer's messages become host log lines as soon as the library is loaded.
[[maybe_unused]] static const bool kSinkInstalled = (LogSink::install(&log), true);

std::string iso8601(double seconds) {
  return utcText(seconds, "%Y-%m-%dT%H:%M:%SZ");
}

void log(const std::string& message) {
  std::string line = iso8601(wallClockSeconds()) + " " + message + "\n";
  // Lines from several threads stay whole: one writer at a time.
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  writeAll(STDERR_FILENO, line);
  try {
    auto path = TavrinShared::logsDir() / "host.log";
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd) writeAll(fd.get(), line);
  } catch (...) {
  }
}

}  // namespace tavrin
