#pragma once
// Whether tavrinctl runs as the main app: the identifier of the bundle it lies in, and the name it
// was started under. Any thread.
#include <optional>
#include <string>

namespace tavrin {

// The CFBundleIdentifier of the bundle this program runs in (it is the main app when
// installed as <bundle>/Contents/MacOS/Tavrin); absent outside a bundle.
std::optional<std::string> ownBundleIdentifier();
// Whether this run is the main app: the program lies in the main app's bundle and was started
// under its own name there (argv0), not through a link of another name such as tavrinctl.
bool invokedAsMainApp(const char* argv0);

}  // namespace tavrin
