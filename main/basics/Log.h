#pragma once
// The host's log: one timestamped line to standard error and logs/host.log, and outside text made
// safe for it. Any thread.
#include <string>

namespace tavrin {

// One line "<ISO 8601 UTC> <message>\n" to standard error and logs/host.log.
// Any thread; never fails towards the caller.
void log(const std::string& message);

// A text from outside the host (the guest, the app, a request file) made safe for one log line:
// control characters, and the Unicode line and paragraph separators, become visible escapes
// ("\n", "\x1b", "\u2028"), so such a text can never start a line of its own.
std::string escapeControls(const std::string& text);

// The timestamp form of log lines and texts: 2026-03-01T21:07:45Z.
std::string iso8601(double secondsSince1970);

}  // namespace tavrin
