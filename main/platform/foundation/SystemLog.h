#pragma once
#include <string>

namespace tavrin::SystemLog {

// One line to the system log (syslog) under the given tag.
void write(const std::string& tag, const std::string& message);

}  // namespace tavrin::SystemLog
