#pragma once
// The application delegate: owns the guest's machine controller, the bridges, the
// menu-bar item and the disk lock, and wires them together at launch.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/HostMachine.h"
#include "app/TavrinDiskOwnership.h"
#include "bridge/LoopbackBridge.h"
#include "osupdates/OSUpdates.h"
#include "platform/CommandSocket.h"
#include "platform/Context.h"
#include "platform/RunningApps.h"
#include "platform/StatusItem.h"
#include "vm/VMController.h"

namespace tavrin {

class ResetFlow;
class HostResetSide;

class HostDelegate : public std::enable_shared_from_this<HostDelegate> {
 public:
  explicit HostDelegate(std::shared_ptr<const Context> context);

  // Runs the launch steps in order (HostLaunch.cpp).
  void applicationDidFinishLaunching();
  struct LaunchStep {
    const char* name;
    void (HostDelegate::*run)();
  };
  static const std::vector<LaunchStep>& launchSteps();

  // Menu (HostMenu.cpp).
  void buildStatusItem();
  void refresh();
  void syncIconVisibility();
  void writeIconState();
  void openTavrin();
  void startOS();
  void stopOS();
  void restartOS();
  void updateOSNow();
  void showLogs();
  void quitAll();

  // The app's command words (HostCommands.cpp).
  void command(const std::string& word);

  // Quitting (HostTermination.cpp). requestTermination is the application's
  // terminate request: every source of one comes here (SIGTERM, SIGINT, quit).
  enum class TerminateReply { now, cancel };
  TerminateReply applicationShouldTerminate();
  void requestTermination();
  // The machine's change callback: the menu, and a quit that waits for the guest.
  void machineChanged();

  bool quitting = false;
  bool preparingUpdate = false;
  bool guestPatchBusy = false;
  bool resetting = false;
  TavrinDiskOwnership diskOwnership;
  bool iconVisible = true;

  // The services chosen at launch (main.cpp), shared with everything the delegate makes.
  const std::shared_ptr<const Context> context;
  std::shared_ptr<VMController> vm;
  // The one OS updater, bound to vm; its callbacks are set at launch.
  std::shared_ptr<OSUpdates> osUpdates;
  // The user-interface and setup bridges, then the developer shell's when enabled.
  std::vector<std::unique_ptr<LoopbackBridge>> bridges;
  // The live connections of this host's bridges: what the controller cuts when the guest goes.
  std::shared_ptr<BridgedConnections> bridgedConnections = std::make_shared<BridgedConnections>();
  std::shared_ptr<StatusItem> item;
  std::shared_ptr<MenuItem> statusLine;
  // The guest machine and the OS updater as the menu, commands and quitting see them.
  std::shared_ptr<HostMachine> machine;
  std::shared_ptr<HostOSUpdates> osUpdatesView = viewOf(osUpdates);
  std::shared_ptr<CommandSocket> commandSocket;
  std::shared_ptr<RunningApps::Watcher> appWatcher;

  // Handlers of the guest-update and reset words, set by those parts of the host; without
  // a reset handler the word reaches resetForApp.
  std::function<void()> prepareUpdateHandler;
  std::function<void()> applyGuestUpdateHandler;
  std::function<void()> resetHandler;
  // Ends the process once termination is allowed; tests replace it.
  std::function<void()> terminateNow;

  bool anyUpdateBusy() const { return preparingUpdate || guestPatchBusy || osUpdatesView->busy(); }

  // Absent when the first two bridges hold their ports, else the reason for the user.
  std::optional<std::string> claimLoopback();
  bool loopbackHeld() const;

  // Guest updates (HostDelegateGuestUpdate.cpp): the app's "prepare-update" and
  // "apply-guest-update", the admission of a guest without leases, and the release of a
  // lease left recorded. startGuestUpdates sets the two words' handlers and the tick.
  void startGuestUpdates();
  void prepareUpdate();
  void applyGuestUpdate();
  void admitStandardGuest(std::function<void(std::optional<std::string>)> callback);
  void leaseRecoveryTick();
  static constexpr double leaseRecoveryInterval = 3;

  // Reset (menu item, the app's "reset" word), carried out by the reset flow.
  void resetTavrinOS();
  void resetForApp();
  void answerReset(const std::string& state, const std::optional<std::string>& error);
  void stopForReset(std::function<void(std::optional<std::string>)> finish);
  std::shared_ptr<ResetFlow> resetFlow();

 private:
  // The launch steps.
  void ignoreBrokenPipes();
  void makeLogsFolder();
  void claimSingleHost();
  void claimDisk();
  void guardLegacyDisk();
  void logLaunched();
  void watchMainApp();
  void followMachine();
  void hookOSUpdates();
  void makeBridges();
  void claimLoopbackAtLaunch();
  void blockStartsWithoutPorts();
  void listenForCommands();
  void finishInterruptedRestore();
  void startGuestAtLaunch();
  void startUpdateScheduler();

  bool terminated_ = false;
  std::shared_ptr<ResetFlow> resetFlow_;
  std::shared_ptr<HostResetSide> resetSide_;
  std::shared_ptr<Timer> leaseRecoveryTimer_;
  // One release at a time: against a guest that hangs, the next tick waits for the last answer.
  bool leaseReleaseInFlight_ = false;
  // Ends the process: launch guards use it with their exit statuses.
  [[noreturn]] void exitProcess(int status);
};

}  // namespace tavrin
