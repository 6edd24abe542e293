#pragma once
// Small text helpers of the host. Any thread.

#include <string>

namespace tavrin {

// The text without ASCII white space and line ends at either end.
std::string trimmed(const std::string& text);

}  // namespace tavrin
