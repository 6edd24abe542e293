#pragma once
// The maintenance boot: with init=/bin/sh the first process is a shell on the console
// (hvc0, standard input and output). It prints the shell's complaint and prompt, reads
// what the host types, and runs only the one bootstrap command; anything else is echoed
// and ignored. Scenario knobs (see Scenario.h):
//   "coldShellDelaySeconds" (number): time before the prompt appears.
//   "coldShellNever" (bool): the prompt never appears.
//   "coldShellCarriageReturns" (bool): console lines end in "\r\n".
//   "coldShellSplitPrompt" (bool): the prompt arrives in two writes, half a second apart.
//   "coldShellStrayOutput" (text): written right after the prompt.
// start() on the boot's main thread; the shell then runs on a thread of its own.
#include <optional>
#include <string>

#include "Guest.h"

namespace tavrin::guest::ColdShell {

// The token of "tavrin.cold=<token>" when the command line makes /bin/sh the first process.
std::optional<std::string> requested(const std::string& commandLine);
// Starts the shell on a thread of its own. The services come up once the command ran. An
// error when the thread cannot be made.
Status start(const BootOptions& options, const std::string& token);

}  // namespace tavrin::guest::ColdShell
