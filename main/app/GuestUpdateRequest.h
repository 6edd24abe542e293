#pragma once
// The main app's update request and guest-update command files, as the host trusts them.
#include <nlohmann/json.hpp>

namespace tavrin::GuestUpdateRequest {

// From a live, current app of this very bundle: a UUID nonce, the pid of a running
// process, this bundle's app path, this host's protocol and an expiry after now.
// now: seconds since 1970.
bool isCurrent(const nlohmann::json& request, double now);

}  // namespace tavrin::GuestUpdateRequest
