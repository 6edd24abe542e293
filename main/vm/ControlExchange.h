#pragma once
// The framing of one exchange on the guest control port: the command and a line
// feed in one write, then every byte until the guest closes, goes silent for the
// receive timeout, or the answer reaches 4 MiB. Run on the loop: a silent guest holds no
// thread while it keeps the host waiting.
// Main loop only.
#include <sys/time.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Status.h"
#include "platform/dispatch/RunLoop.h"

namespace tavrin::ControlExchange {

inline constexpr size_t maxAnswer = 4194304;
inline constexpr size_t chunk = 65536;
inline constexpr double defaultTimeout = 60;

// The receive timeout for a timeout in seconds: whole seconds, the fraction dropped
// (so 0.5 means none). Absent for a negative or non-finite value.
std::optional<timeval> receiveTimeout(double seconds);

// One exchange on a connected descriptor, watched on the loop; owner keeps the descriptor open
// while it lasts (it is not closed here). done runs once, on the loop, with the answer, or fails
// when the timeout is not one, the write was short or nothing came back. The silence that ends
// the answer is counted on the loop's clock from the last bytes that came. Main thread.
void start(RunLoop& loop, int fd, std::shared_ptr<void> owner, const std::string& command, double timeout,
           std::function<void(Result<std::string> answer)> done);

}  // namespace tavrin::ControlExchange
