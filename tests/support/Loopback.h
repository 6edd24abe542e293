#pragma once
// A client of the host's loopback listeners, as a browser is: a plain TCP connection to
// 127.0.0.1. Any thread.
#include <cstdint>

namespace tavrin::test {

// A TCP connection to 127.0.0.1:port, or -1 when it is refused.
int connectLoopback(uint16_t port);

}  // namespace tavrin::test
