#include "basics/Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/DateText.h"
#include "base/UniqueFd.h"
#include "basics/TavrinShared.h"

namespace tavrin {

std::string iso8601(double seconds) {
  return utcText(seconds, "%Y-%m-%dT%H:%M:%SZ");
}

std::string escapeControls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  char buf[8];
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
      }
      continue;
    }
    // C1 controls (U+0080...U+009F, NEL among them) and U+2028/U+2029 end a line for some readers.
    auto next = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {
      std::snprintf(buf, sizeof buf, "\\u%04x", next(1));
      out += buf;
      i += 1;
      continue;
    }
    if (c == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) {
      out += next(2) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

void log(const std::string& message) {
  std::string line = iso8601(wallClockSeconds()) + " " + message + "\n";
  // Lines from several threads stay whole: one writer at a time. Process-wide on purpose:
  // standard error is the process's, and every host or test in it may append to one host.log.
  // The folder is found before the lock: finding it reads the user defaults, and a defaults
  // file that does not read is itself logged.
  std::optional<std::filesystem::path> path;
  try {
    path = TavrinShared::logsDir() / "host.log";
  } catch (...) {
  }
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  writeAll(STDERR_FILENO, line);
  if (!path) return;
  UniqueFd fd(::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd) writeAll(fd.get(), line);
}

}  // namespace tavrin
