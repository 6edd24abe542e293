#pragma once
// The application delegate: owns the guest's machine controller, the bridges, the
// menu-bar item and the disk lock, and wires them together at launch.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/TavrinDiskOwnership.h"
#include "vm/VMController.h"

namespace tavrin {

class TavrinResetFlow;
class HostResetSide;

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

  // Reset (menu item, the app's "reset" word), carried out by the reset flow.
  void resetTavrinOS();
  void resetForApp();
  void answerReset(const std::string& state, const std::optional<std::string>& error);
  void stopForReset(std::function<void(std::optional<std::string>)> finish);
  std::shared_ptr<TavrinResetFlow> resetFlow();

  bool anyUpdateBusy() const { return preparingUpdate || guestPatchBusy; }

 private:
  std::shared_ptr<TavrinResetFlow> resetFlow_;
  std::shared_ptr<HostResetSide> resetSide_;
  // Ends the process: launch guards use it with their exit statuses.
  [[noreturn]] void exitProcess(int status);
};

}  // namespace tavrin
