#pragma once
// Opening links and folders with the desktop's default handler (xdg-open), run
// directly with the target as its one argument: never through a shell.
#include <functional>
#include <string>

namespace tavrin::Workspace {

// Starts the handler for a URL or a path and returns at once; false when it could not
// be started. The handler's own outcome is not awaited (its exit is reaped in the background).
bool open(const std::string& target);

}  // namespace tavrin::Workspace
