#pragma once
// The app's command words and which handler each reaches, given the busy flags.
// Any thread: a pure rule (the host asks it on the main loop).
#include <string>

namespace tavrin::HostCommands {

enum class Action { none, prepareUpdate, applyGuestUpdate, reset, osUpdateNow, start, stop, restart, quit };

// Exact, case-sensitive words. The guest-update words and "reset" always reach their
// handlers, which apply their own checks; everything else waits for a reset to end
// and for every update to finish.
Action dispatch(const std::string& word, bool resetting, bool anyUpdateBusy);

}  // namespace tavrin::HostCommands
