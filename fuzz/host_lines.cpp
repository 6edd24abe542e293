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
  if (parsed.message.has_value() == !parsed.error.empty()) std::abort();
  if (!parsed.message) return 0;
  const std::string again = CommandChannel::encode(*parsed.message);
  auto reparsed = CommandChannel::parseHostLine(again);
  if (!reparsed.message || CommandChannel::encode(*reparsed.message) != again) std::abort();
  if (auto* alert = std::get_if<CommandChannel::Alert>(&*parsed.message)) {
    int r = CommandChannel::returnButton(*alert), e = CommandChannel::escapeButton(*alert);
    if (r >= static_cast<int>(alert->buttons.size()) || e >= static_cast<int>(alert->buttons.size()))
      std::abort();
  }
  return 0;
}
