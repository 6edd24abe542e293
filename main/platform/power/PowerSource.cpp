/*
 * Decides between mains and battery by walking the supply folders and combining what they report.
 */
#include "platform/power/PowerSource.h"

#include <string>
#include <system_error>

#include "base/Files.h"

namespace tavrin::PowerSource {

namespace fs = std::filesystem;

namespace {
// The kernel ends these values with a newline, which must go because onACPower compares whole
// words.
std::string attribute(const fs::path& supply, const char* name) {
  // A supply without the attribute, or one that cannot be read, says nothing.
  auto read = Files::readWhole(supply / name);
  std::string text = read ? std::move(*read) : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}
}  // namespace

bool onACPower(const fs::path& supplies) {
  bool mainsOnline = false, discharging = false;
  std::error_code ec;
  for (fs::directory_iterator it(supplies, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path supply = it->path();
    std::string type = attribute(supply, "type");
    if (type == "Mains" || type == "USB") {
      if (attribute(supply, "online") == "1") mainsOnline = true;
    } else if (type == "Battery") {
      if (attribute(supply, "status") == "Discharging") discharging = true;
    }
  }
  // A discharging battery with USB online at "0" gives false; a desktop with no battery gives
  // true.
  return mainsOnline || !discharging;
}

}  // namespace tavrin::PowerSource
