#pragma once
// `tavrin-guest host-link --vsock DIR REQUEST...`: one request on the host link from the command
// line, as the guest's own services send them, and the host's reply printed. The verb's one thread.
#include <string>
#include <vector>

namespace tavrin::guest {

// The host-link verb: 0 when the host answered with a whole line.
int hostLink(const std::vector<std::string>& args);

}  // namespace tavrin::guest
