#pragma once
// The application delegate: owns the guest's machine controller, the OS updater, the
// bridges, the menu-bar item and the disk lock, and wires them together at launch.
// Main loop only; every callback it installs holds it weakly.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/HostActivity.h"
#include "app/HostGuestUpdates.h"
#include "app/HostLoopback.h"
#include "app/HostMachine.h"
#include "app/TavrinDiskOwnership.h"
#include "platform/Context.h"
#include "platform/desktop/CommandSocket.h"
#include "platform/desktop/RunningApps.h"
#include "platform/desktop/StatusItem.h"
#include "reset/ResetFlow.h"

namespace tavrin {

class OSUpdates;
class VMController;

class HostDelegate : public std::enable_shared_from_this<HostDelegate> {
 public:
  // What a host is made of besides its context. Each part left out is made from the context:
  // a controller whose links lead back to this host, the menu's views of it and of the
  // updater, the bridges at launch, the real reset services, and the process's own end.
  struct Parts {
    // A controller made elsewhere keeps the links it was made with.
    std::shared_ptr<VMController> controller;
    std::shared_ptr<HostMachine> machine;
    std::shared_ptr<HostOSUpdates> osUpdates;
    HostLoopback::Bridges bridges;
    // The table the given bridges (and the controller's links) put their live connections in.
    std::shared_ptr<BridgedConnections> connections;
    // What the given controller's links remember of the guest update files.
    std::optional<GuestUpdateMemory> updateMemory;
    std::shared_ptr<ResetFlow::Services> resetServices;
    std::shared_ptr<HostActivity> activity;
    // Ends the process once termination is allowed.
    std::function<void()> terminate;
  };

  static std::shared_ptr<HostDelegate> make(std::shared_ptr<const Context> context, Parts parts = {});
  ~HostDelegate();

  // Runs the launch steps in order (HostLaunch.cpp).
  void applicationDidFinishLaunching();

  // The app's command words (HostCommands.cpp).
  void command(const std::string& word);

  // The application's terminate request: every source of one comes here (SIGTERM, SIGINT,
  // quit).
  void requestTermination();
  // The machine changed: the menu follows, and a quit waiting for the guest goes on.
  void machineChanged();

  // What the host is busy with.
  const HostActivity& activity() const { return *activity_; }
  // The menu-bar item, once the launch made it.
  const std::shared_ptr<StatusItem>& statusItem() const { return item_; }
  // The status line at the top of the item's menu.
  std::string statusLine() const;
  bool iconVisible() const { return iconVisible_; }
  // The app's guest-update words and the lease recovery, heard once the launch started them.
  HostGuestUpdates& guestUpdates() { return *guestUpdates_; }

  // Two launch steps a caller may also run alone: the menu-bar item, and its visibility,
  // which follows the main app.
  void buildStatusItem();
  void syncIconVisibility();

 private:
  HostDelegate(std::shared_ptr<const Context> context, Parts& parts);
  // Makes what the parts left out; the links hold this delegate weakly.
  void wire(Parts& parts);
  class Links;
  class ResetSide;
  class GuestUpdatesSide;

  struct LaunchStep {
    const char* name;
    void (HostDelegate::*run)();
  };
  static const std::vector<LaunchStep>& launchSteps();

  // The launch steps.
  void ignoreBrokenPipes();
  void makeLogsFolder();
  void claimSingleHost();
  void claimDisk();
  void guardLegacyDisk();
  void logLaunched();
  void watchMainApp();
  void makeBridges();
  void claimLoopbackAtLaunch();
  void listenForCommands();
  void refresh();
  void finishInterruptedRestore();
  void startGuestAtLaunch();
  void startUpdateScheduler();
  void startGuestUpdates();

  // The menu's actions (HostMenu.cpp).
  void writeIconState();
  void openTavrin();
  void startOS();
  void stopOS();
  void restartOS();
  void updateOSNow();
  void showLogs();
  void quitAll();
  void resetTavrinOS();

  // Quitting (HostTermination.cpp).
  enum class TerminateReply { now, cancel };
  TerminateReply applicationShouldTerminate();

  bool anyUpdateBusy() const { return activity_->guestUpdateBusy() || osUpdatesView_->busy(); }
  Status mayStart();
  bool loopbackHeld() const { return loopback_ && loopback_->held(); }
  std::shared_ptr<ResetFlow> resetFlow();
  // Ends the process: launch guards use it with their exit statuses.
  [[noreturn]] void exitProcess(int status);

  // The services chosen at launch (main.cpp), shared with everything the delegate makes.
  const std::shared_ptr<const Context> context_;
  const std::shared_ptr<HostActivity> activity_;
  std::shared_ptr<Links> links_;
  std::shared_ptr<VMController> vm_;
  // The one OS updater, bound to vm_.
  std::shared_ptr<OSUpdates> osUpdates_;
  // The guest machine and the OS updater as the menu, commands and quitting see them.
  std::shared_ptr<HostMachine> machine_;
  std::shared_ptr<HostOSUpdates> osUpdatesView_;
  HostLoopback::Bridges givenBridges_;
  std::unique_ptr<HostLoopback> loopback_;
  // The live connections of this host's bridges: what its controller cuts when the guest goes.
  std::shared_ptr<BridgedConnections> bridgedConnections_;
  // The payload memo and the folders said to be readable, shared with the links and updates.
  GuestUpdateMemory updateMemory_;
  std::shared_ptr<GuestUpdatesSide> guestUpdatesSide_;
  std::shared_ptr<HostGuestUpdates> guestUpdates_;
  std::shared_ptr<ResetFlow::Services> resetServices_;
  std::shared_ptr<ResetSide> resetSide_;
  std::shared_ptr<ResetFlow> resetFlow_;
  const std::function<void()> terminate_;
  TavrinDiskOwnership diskOwnership_;
  std::shared_ptr<StatusItem> item_;
  std::shared_ptr<MenuItem> statusLine_;
  bool iconVisible_ = true;
  std::shared_ptr<CommandSocket> commandSocket_;
  std::shared_ptr<RunningApps::Watcher> appWatcher_;
  bool terminated_ = false;
};

}  // namespace tavrin
