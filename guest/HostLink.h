#pragma once
#include <string>
#include <vector>

namespace tavrin::guest {

// The host-link verb: 0 when the host answered with a whole line.
int hostLink(const std::vector<std::string>& args);

}  // namespace tavrin::guest
