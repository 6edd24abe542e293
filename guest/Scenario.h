#pragma once
// The knobs a test sets for a running guest: a JSON object in a file that the guest
// reads afresh each time it needs one, so a test may rewrite it while the guest runs.
// The file: $TAVRIN_GUEST_SCENARIO, else guest-scenario.json beside the disk image.
// The host knows nothing of it.
//   "bootDelaySeconds" (number): time from boot until the services answer.
//   "ignorePowerOff" (bool): the power button and "poweroff" do nothing.
// Any thread.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace tavrin::guest::Scenario {

std::filesystem::path file();
// The whole scenario; an absent or malformed file is the empty object.
nlohmann::json read();
// The key's value when it has that type, else the fallback (or false, or the empty text).
double number(const char* key, double fallback);
bool flag(const char* key);
std::string text(const char* key);

}  // namespace tavrin::guest::Scenario
