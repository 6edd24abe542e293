/*
 * Cuts between the first and last non-space characters; blank or empty text gives "".
 */
#include "basics/Text.h"

namespace tavrin {

std::string trimmed(const std::string& text) {
  const char* space = " \t\n\r\v\f";
  size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace tavrin
