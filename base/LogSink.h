#pragma once
// Where the platform layer's messages go. The host hands its log's writer to what it makes
// (main.cpp, and the Context for the rest), so platform code reports without knowing the
// log's file or line format; each test hands down its own.
// Any thread.
#include <functional>
#include <string>

namespace tavrin::LogSink {

// Called from any thread. An empty writer puts the bare message as a line on standard error.
using Writer = std::function<void(const std::string& message)>;

void write(const Writer& writer, const std::string& message);

}  // namespace tavrin::LogSink
