// What a client writes to the command socket, as the host reads it: bytes cut into
// lines (in pieces of any size), each line read as a request.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/CommandChannel.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte cuts the rest into reads of that many bytes, as recv may.
  const size_t piece = data[0] % 64 + 1;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const size_t n = size - 1;
  // A small limit reaches the discarding of long lines with small inputs.
  const size_t limit = data[0] & 0x80 ? 16 : CommandChannel::maxClientLine;
  CommandChannel::LineReader reader(limit);
  for (size_t at = 0; at < n; at += piece) {
    for (const std::string& line : reader.feed(bytes + at, std::min(piece, n - at))) {
      if (line.size() > limit || line.find('\n') != std::string::npos) std::abort();
      const auto r = CommandChannel::Request::parse(line);
      if (r.button && (*r.button < 0 || *r.button >= 100000)) std::abort();
      if (r.alertId() && r.alert.empty()) std::abort();
    }
  }
  return 0;
}
