#include "platform/SystemLog.h"

#include <syslog.h>

#include <mutex>

namespace tavrin::SystemLog {

void write(const std::string& tag, const std::string& message) {
  static std::mutex m;  // openlog keeps the tag pointer: one writer at a time
  std::lock_guard<std::mutex> lock(m);
  openlog(tag.c_str(), LOG_PID, LOG_USER);
  syslog(LOG_NOTICE, "%s", message.c_str());
  closelog();
}

}  // namespace tavrin::SystemLog
