#pragma once
// The main app's start before any window: its command line, whether a display is there, and
// the browser it falls back to without one.
// The process's main thread; the checks run before the application object is made.
#include <optional>
#include <string>
#include <vector>

namespace tavrin::app {

struct Options {
  enum class Run { app, help, version, usageError };
  Run run = Run::app;
  std::string error;  // usageError: the one line naming the option
};
Options parseOptions(const std::vector<std::string>& args);  // without the program
std::string usage();

// Why no window can be opened here (no display set, or none answers); absent when one can.
std::optional<std::string> noDisplay();

// Why QtWebEngine cannot start here (its helper program is missing); absent when it can.
std::optional<std::string> noWebEngine();

// Opens url with xdg-open, detached and without a shell; false when it could not start.
bool openInBrowser(const std::string& url);

// Qt's own options are not the app's: only the sandbox switch is added for QtWebEngine, and
// only where it runs as root, where it refuses to start with its sandbox.
bool needsNoSandbox();

}  // namespace tavrin::app
