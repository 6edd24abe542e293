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

#include "platform/Alert.h"
#include "reset/TavrinReset.h"
#include "reset/TavrinResetConfirmation.h"

namespace tavrin {

class ResetFlow : public std::enable_shared_from_this<ResetFlow> {
 public:
  // What the reset needs of the host delegate.
  class Host {
   public:
    virtual ~Host() = default;
    virtual bool& resetting() = 0;
    virtual bool& quitting() = 0;
    virtual bool anyUpdateBusy() = 0;
    // A machine exists and is not stopped.
    virtual bool machineActive() = 0;
    // The controller's stop, forced on timeout, with the given budget.
    virtual void stopMachine(double budget, std::function<void()> onTimeout,
                             std::function<void()> completion) = 0;
    // Asks the application to terminate; the termination decision applies.
    virtual void terminate() = 0;
  };

  ResetFlow(std::weak_ptr<Host> host, std::shared_ptr<Alerts> alerts);

  // The menu's "Reset TavrinOS…".
  void resetTavrinOS();
  // The app's "reset" word.
  void resetForApp();
  void answerReset(const std::string& state, const std::optional<std::string>& error);
  void stopForReset(std::function<void(std::optional<std::string>)> finish);
  // The confirmation on screen, or none; one at a time.
  std::shared_ptr<TavrinResetConfirmation> confirmation() const { return confirmation_; }

  // The app bundle: the host's bundle with its last four components removed.
  static std::filesystem::path appBundle(const std::filesystem::path& hostBundle);
  static inline const std::string backUpNote =
      "Back Up First opens TavrinOS: choose Back Up This Tavrin… in its TavrinOS menu.";

  // The machine's services; tests replace them.
  std::function<bool()> appRunning;
  std::function<bool()> osInstalled;
  std::function<std::optional<std::filesystem::path>()> hostBundle;
  std::function<void(const std::filesystem::path&)> openApplication;
  std::function<TavrinResetPlan::Plan()> currentPlan;
  std::function<bool(const TavrinResetPlan::Plan&, const std::vector<int32_t>&)> launchEraser;
  std::function<bool(const std::filesystem::path&)> trashApp;
  std::function<int32_t()> pid;

 private:
  void chosen(TavrinReset::Choice choice, bool appWasRunning, const std::filesystem::path& app);
  // A plain alert with one "OK" button; nothing waits for it.
  void tell(const std::string& message, const std::string& informative);
  std::weak_ptr<Host> host_;
  std::shared_ptr<Alerts> alerts_;
  std::shared_ptr<TavrinResetConfirmation> confirmation_;
};

}  // namespace tavrin
