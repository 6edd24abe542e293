#pragma once
// The process side of the application object: ending the process and turning
// SIGTERM and SIGINT into a termination request on the main loop.
// blockTerminationSignals first thing in main(), before any thread starts; the rest on the main
// thread.
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/RunLoop.h"

namespace tavrin::Application {

// Blocks SIGTERM and SIGINT in this thread and every thread it starts later; call
// first thing in main(). Ignores SIGPIPE when asked to (launch step 1 does).
void blockTerminationSignals();
void ignoreBrokenPipe();
// onSignal runs on the loop each time SIGTERM or SIGINT arrives (both blocked, see above). A
// signal that cannot be watched is said on standard error, after who (the program's name).
void watchTerminationSignals(std::shared_ptr<RunLoop> loop, const std::string& who,
                             std::function<void()> onSignal);
// Ends the process now with the status. The disk lock goes with the descriptors.
[[noreturn]] void exitProcess(int status);

}  // namespace tavrin::Application
