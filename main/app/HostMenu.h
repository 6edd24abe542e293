#pragma once
// The status line of the menu.
// Any thread: a pure rule.
#include <optional>
#include <string>

#include "app/HostMachine.h"

namespace tavrin::HostMenu {

inline constexpr double stopBudget = 90;

// The words for the machine's state; an OS update's own text takes precedence.
std::string statusText(HostMachine::State state, std::optional<double> bootSeconds,
                       const std::optional<std::string>& loopback,
                       const std::optional<std::string>& osUpdateText);

}  // namespace tavrin::HostMenu
