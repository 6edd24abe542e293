#pragma once
// The main app's update request and guest-update command files, as the host trusts them.
// Any thread.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

namespace tavrin::GuestUpdateRequest {

// From a live, current app of this very bundle: a UUID nonce, the pid of a running
// process, the app path of hostBundle (the host's own bundle), this host's protocol and an
// expiry after now. now: seconds since 1970.
bool isCurrent(const nlohmann::json& request, const std::optional<std::filesystem::path>& hostBundle,
               double now);

}  // namespace tavrin::GuestUpdateRequest
