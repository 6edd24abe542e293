#pragma once
// The guest's console (hvc0): its standard output, which the host keeps as console.log.
// Any thread.
#include <string>

namespace tavrin::guest::Console {

// "[    1.234567] text" with the seconds since boot, written whole and flushed. Any thread.
void line(const std::string& text);
// Raw bytes, written whole and flushed (a shell prompt has no line end). Any thread.
void write(const std::string& bytes);

}  // namespace tavrin::guest::Console
