#pragma once
// Opening links and folders with the desktop's default handler (xdg-open), run
// directly with the target as its one argument: never through a shell.
#include <functional>
#include <string>

namespace tavrin::Workspace {

// Starts the handler for a URL or a path and returns at once; false when it could not
// be started. The handler runs detached from us; its own outcome is not awaited. A target
// beginning with "-" is refused: the handler would read it as an option.
bool open(const std::string& target);

// Tests replace the handler; nullptr restores xdg-open.
void setOpener(std::function<bool(const std::string& target)> opener);

}  // namespace tavrin::Workspace
