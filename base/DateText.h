#pragma once
// Dates as seconds since 1970: the wall clock, and a date as UTC text.
// Any thread.
#include <string>

namespace tavrin {

// Now on the wall clock, read directly. In the host only the log's line stamps read it: the log
// is written from any thread, also before the loop exists and after it has gone, and its lines
// are for a person, so a test's virtual clock must not move them. Everything else reads its run
// loop's now() or uptime(), which tests drive in virtual time.
double wallClockSeconds();

// A date as UTC text in a strftime format, whole seconds.
std::string utcText(double seconds, const char* format);

}  // namespace tavrin
