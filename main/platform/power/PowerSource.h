#pragma once
// Which power source supplies the machine, from the kernel's power-supply class.
// Any thread.
#include <filesystem>

namespace tavrin::PowerSource {

// False only when a battery discharges and no mains supply is online; a folder that
// cannot be read counts as mains.
bool onACPower(const std::filesystem::path& supplies = "/sys/class/power_supply");

}  // namespace tavrin::PowerSource
