#include "platform/foundation/SystemLog.h"

#include <syslog.h>

#include <mutex>

namespace tavrin::SystemLog {

void write(const std::string& tag, const std::string& message) {
  // Process-wide by nature: the process has one syslog connection, and openlog keeps the tag
  // pointer until the next call, so one writer at a time.
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  openlog(tag.c_str(), LOG_PID, LOG_USER);
  syslog(LOG_NOTICE, "%s", message.c_str());
  closelog();
}

}  // namespace tavrin::SystemLog
