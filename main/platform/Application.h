#pragma once
// The process side of the application object: ending the process and turning
// SIGTERM and SIGINT into a termination request on the main loop.
#include <functional>

#include "platform/RunLoop.h"

namespace tavrin::Application {

// Blocks SIGTERM and SIGINT in this thread and every thread it starts later; call
// first thing in main(). Ignores SIGPIPE when asked to (launch step 1 does).
void blockTerminationSignals();
void ignoreBrokenPipe();
// A dedicated thread waits for SIGTERM/SIGINT and posts onSignal to loop.
void watchTerminationSignals(std::shared_ptr<RunLoop> loop, std::function<void()> onSignal);
// Ends the process now with the status. The disk lock goes with the descriptors.
[[noreturn]] void exitProcess(int status);

}  // namespace tavrin::Application
