#pragma once
// The reset's work on this machine: the facts for the plan, the eraser that outlives the
// host, moving the app to the Trash, the response file for the app, and the confirmation.
// Any thread; the host calls it on the main loop.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/Trash.h"
#include "reset/TavrinResetPlan.h"

namespace tavrin {
class Menu;
}

namespace tavrin::TavrinReset {

struct Choice {
  enum Kind { erase, cancel, backUp };
  Kind kind = cancel;
  bool trash = false;  // with erase: also move the app to the Trash
  bool operator==(const Choice&) const = default;
};

// supportDir/reset-response.json
std::filesystem::path responseFile();
// Writes reset-response.json: "state", "pid", "at" (seconds since 1970 on the host's loop) and
// "error" when given. Failures are ignored.
void writeResponse(const std::string& state, const std::optional<std::string>& error, double at);

// What exists now, with symbolic links resolved.
TavrinResetPlan::Facts currentFacts();
TavrinResetPlan::Plan currentPlan();

// The eraser's process, exactly: executable, argument vector (argv[0] first) and environment.
struct EraserLaunch {
  std::string executable;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
};
EraserLaunch eraserLaunch(const TavrinResetPlan::Plan& plan, const std::vector<int32_t>& waitFor);
// Logs the kept items and starts the eraser detached, in a session of its own, with its
// standard streams on the null device and none of the host's descriptors.
bool launchEraser(const TavrinResetPlan::Plan& plan, const std::vector<int32_t>& waitFor);
bool launchEraser(const EraserLaunch& launch);

// Moves an ".app" bundle that is not already in a Trash to the Trash, recorded as deleted then.
bool trashApp(const std::filesystem::path& bundle, const Trash::DeletionDate& date);

// The active shared folder as the user reads it, with ~ for the home; none when nothing is shared.
std::optional<std::string> activeSharedFolderDisplay();

// Appends a separator and "Reset TavrinOS…" (action name "resetTavrinOS") running action.
void addMenuItem(Menu& menu, std::function<void()> action);

}  // namespace tavrin::TavrinReset
