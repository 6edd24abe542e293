#pragma once
// The per-user runtime folder where the host and its clients meet: the command socket, the
// running-app registry and the machines' vsock folders.
// Any thread.
#include <filesystem>

#include "base/Status.h"

namespace tavrin {

// $XDG_RUNTIME_DIR when it is a folder of this user, else a 0700 folder of ours in /tmp
// whose owner is checked. Created when missing. Failed with why when it is not safe to use.
Result<std::filesystem::path> runtimeFolder();

}  // namespace tavrin
