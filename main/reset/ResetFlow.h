#pragma once
// The reset as the host runs it: from its own menu (confirm, stop the guest, start the
// eraser, quit) and at the app's request (stop the guest, answer, quit; the app erases).
// Main loop only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Status.h"
#include "platform/desktop/Alert.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/files/Trash.h"
#include "reset/TavrinReset.h"
#include "reset/TavrinResetConfirmation.h"

namespace tavrin {

class ResetFlow : public std::enable_shared_from_this<ResetFlow> {
 public:
  // What the reset needs of the host delegate.
  class Host {
   public:
    virtual ~Host() = default;
    virtual bool resetting() const = 0;
    virtual void setResetting(bool on) = 0;
    virtual void setQuitting(bool on) = 0;
    virtual bool anyUpdateBusy() = 0;
    // A machine exists and is not stopped.
    virtual bool machineActive() = 0;
    // The controller's stop, forced on timeout, with the given budget.
    virtual void stopMachine(double budget, std::function<void()> onTimeout,
                             std::function<void()> completion) = 0;
    // Asks the application to terminate; the termination decision applies.
    virtual void terminate() = 0;
  };

  // The computer's services the reset uses: the real ones unless replaced.
  class Services {
   public:
    virtual ~Services() = default;
    // The main app runs.
    virtual bool appRunning();
    virtual bool osInstalled();
    virtual std::optional<std::filesystem::path> hostBundle();
    virtual void openApplication(const std::filesystem::path& app);
    virtual TavrinResetPlan::Plan currentPlan();
    virtual bool launchEraser(const TavrinResetPlan::Plan& plan, const std::vector<int32_t>& pids);
    virtual bool trashApp(const std::filesystem::path& app, const Trash::DeletionDate& date);
    virtual int32_t pid();
  };

  // loop: the host's, whose clock dates the response file and the Trash record.
  ResetFlow(std::weak_ptr<Host> host, std::shared_ptr<RunLoop> loop, std::shared_ptr<Alerts> alerts,
            std::shared_ptr<Services> services = std::make_shared<Services>());

  // The menu's "Reset TavrinOS…".
  void resetTavrinOS();
  // The app's "reset" word.
  void resetForApp();
  void answerReset(const std::string& state, const std::optional<std::string>& error);
  // Stops the guest for a reset: ok once it is down (the host then quits), else failed with why.
  void stopForReset(std::function<void(Status)> finish);
  // The confirmation on screen, or none; one at a time.
  std::shared_ptr<TavrinResetConfirmation> confirmation() const { return confirmation_; }

  // The app bundle: the host's bundle with its last four components removed.
  static std::filesystem::path appBundle(const std::filesystem::path& hostBundle);
  static inline const std::string backUpNote =
      "Back Up First opens TavrinOS: choose Back Up This Tavrin… in its TavrinOS menu.";

 private:
  void chosen(TavrinReset::Choice choice, bool appWasRunning, const std::filesystem::path& app);
  // A plain alert with one "OK" button; nothing waits for it.
  void tell(const std::string& message, const std::string& informative);
  std::weak_ptr<Host> host_;
  const std::shared_ptr<RunLoop> loop_;
  std::shared_ptr<Alerts> alerts_;
  const std::shared_ptr<Services> services_;
  std::shared_ptr<TavrinResetConfirmation> confirmation_;
};

}  // namespace tavrin
