#pragma once
// The application delegate: owns the guest's machine controller, the bridges, the
// menu-bar item and the disk lock, and wires them together at launch.
#include <memory>

#include "app/TavrinDiskOwnership.h"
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
  bool iconVisible = true;

  bool anyUpdateBusy() const { return preparingUpdate || guestPatchBusy; }

 private:
  // Ends the process: launch guards use it with their exit statuses.
  [[noreturn]] void exitProcess(int status);
};

}  // namespace tavrin
