#pragma once
// The framing of one exchange on the guest control port: the command and a line
// feed in one write, then every byte until the guest closes, goes silent for the
// receive timeout, or the answer reaches 4 MiB.
#include <sys/time.h>

#include <cstddef>
#include <optional>
#include <string>

#include "platform/Status.h"

namespace tavrin::ControlExchange {

inline constexpr size_t maxAnswer = 4194304;
inline constexpr size_t chunk = 65536;
inline constexpr double defaultTimeout = 60;

// The receive timeout for a timeout in seconds: whole seconds, the fraction dropped
// (so 0.5 means none). Absent for a negative or non-finite value.
std::optional<timeval> receiveTimeout(double seconds);

// Runs the exchange on a connected descriptor (blocking; not closed here). The answer; fails
// when the write was short or nothing came back.
Result<std::string> run(int fd, const std::string& command, double timeout);

}  // namespace tavrin::ControlExchange
