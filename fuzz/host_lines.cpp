// What a host writes to its clients, as tavrinctl and tavrin-tray read it: each line is a
// message or one sentence of why not, and a message read back is encoded the same way again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/CommandChannel.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  auto parsed = CommandChannel::parseHostLine(line);
  // A line that is no message always says why.
  if (!parsed && parsed.message().empty()) std::abort();
  if (!parsed) return 0;
  const std::string again = CommandChannel::encode(*parsed);
  auto reparsed = CommandChannel::parseHostLine(again);
  if (!reparsed || CommandChannel::encode(*reparsed) != again) std::abort();
  if (auto* alert = std::get_if<CommandChannel::Alert>(&*parsed)) {
    int r = CommandChannel::returnButton(*alert), e = CommandChannel::escapeButton(*alert);
    if (r >= static_cast<int>(alert->buttons.size()) || e >= static_cast<int>(alert->buttons.size()))
      std::abort();
  }
  return 0;
}
