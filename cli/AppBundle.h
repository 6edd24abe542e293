#pragma once
#include <optional>
#include <string>

namespace tavrin {

// The CFBundleIdentifier of the bundle this program runs in (it is the main app when
// installed as <bundle>/Contents/MacOS/Tavrin); absent outside a bundle.
std::optional<std::string> ownBundleIdentifier();

}  // namespace tavrin
