#pragma once
#include <string>

namespace tavrin {

// One line "<ISO 8601 UTC> <message>\n" to standard error and logs/host.log.
// Any thread; never fails towards the caller.
void log(const std::string& message);

// The timestamp form of log lines and texts: 2026-03-01T21:07:45Z.
std::string iso8601(double secondsSince1970);

}  // namespace tavrin
