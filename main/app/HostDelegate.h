#pragma once
// The application delegate: owns the guest's machine controller, the bridges, the
// menu-bar item and the disk lock, and wires them together at launch.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/TavrinDiskOwnership.h"
#include "bridge/LoopbackBridge.h"
#include "vm/VMController.h"

namespace tavrin {

class HostDelegate : public std::enable_shared_from_this<HostDelegate> {
 public:
  HostDelegate();

  void applicationDidFinishLaunching();
  // Every request to end the host comes here (SIGTERM, SIGINT, quit).
  void requestTermination();

  bool quitting = false;
  bool preparingUpdate = false;
  bool guestPatchBusy = false;
  bool resetting = false;
  TavrinDiskOwnership diskOwnership;
  std::shared_ptr<VMController> vm = std::make_shared<VMController>();
  // The user-interface and setup bridges, then the developer shell's when enabled.
  std::vector<std::unique_ptr<LoopbackBridge>> bridges;
  bool iconVisible = true;

  // Absent when the first two bridges hold their ports, else the reason for the user.
  std::optional<std::string> claimLoopback();
  bool loopbackHeld() const;

  bool anyUpdateBusy() const { return preparingUpdate || guestPatchBusy; }

 private:
  // Ends the process: launch guards use it with their exit statuses.
  [[noreturn]] void exitProcess(int status);
};

}  // namespace tavrin
