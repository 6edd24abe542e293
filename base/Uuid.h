#pragma once
// Identifiers for runs and boots: random (version 4) UUIDs in upper-case text form.
// Any thread.
#include <string>

namespace tavrin {

std::string makeUUID();

}  // namespace tavrin
