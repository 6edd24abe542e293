#pragma once
// A date (seconds since 1970) as UTC text in a strftime format, whole seconds.
#include <string>

namespace tavrin {

std::string utcText(double seconds, const char* format);

}  // namespace tavrin
