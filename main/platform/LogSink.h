#pragma once
// Where the platform layer's messages go. The host's log (basics) installs itself here,
// so platform code reports without knowing the log's file or line format.
#include <string>

namespace tavrin::LogSink {

using Writer = void (*)(const std::string& message);

// Any thread. A null writer restores the default: the bare message as a line on standard error.
void install(Writer writer);
void write(const std::string& message);

}  // namespace tavrin::LogSink
