#pragma once
// Dates as seconds since 1970: the wall clock, and a date as UTC text.
// Any thread.
#include <string>

namespace tavrin {

// Now on the wall clock. Timers and anything tests drive in virtual time use the run loop's
// now() instead; this is for dates stamped into files and log lines.
double wallClockSeconds();

// A date as UTC text in a strftime format, whole seconds.
std::string utcText(double seconds, const char* format);

}  // namespace tavrin
