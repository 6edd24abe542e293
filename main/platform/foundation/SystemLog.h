#pragma once
// The system log (syslog), for lines beside the host's own log: the reset's and the bring job's.
// Any thread.
#include <string>

namespace tavrin::SystemLog {

// One line to the system log (syslog) under the given tag.
void write(const std::string& tag, const std::string& message);

}  // namespace tavrin::SystemLog
