#pragma once
// Opening links and folders with the desktop's default handler (xdg-open), run
// directly with the target as its one argument: never through a shell.
// Main loop only: the loop reaps the handler.
#include <functional>
#include <memory>
#include <string>

#include "base/Status.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Process.h"

namespace tavrin::Workspace {

// Starts the handler for a URL or a path and returns at once; failed with the reason when it
// could not be started (a target that xdg-open would read as an option is never started). Its
// exit is reaped in the background: when it could not be started or ended unsuccessfully (as
// xdg-open does without a desktop), failed runs on loop. The handler gets environment (ours
// unless told otherwise), where xdg-open is looked up.
Status open(const std::shared_ptr<RunLoop>& loop, const std::string& target,
            std::function<void()> failed = nullptr, Process::Environment environment = {});

}  // namespace tavrin::Workspace
