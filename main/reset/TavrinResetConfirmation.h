#pragma once
// The two-step confirmation before a reset: what is erased and kept, then the typed word.
// Keyboard shortcuts can only cancel.
// Main loop only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/Alert.h"
#include "reset/TavrinReset.h"

namespace tavrin {

class TavrinResetConfirmation : public std::enable_shared_from_this<TavrinResetConfirmation> {
 public:
  // filesFolder: the active shared folder as the user reads it (~/…), or none.
  TavrinResetConfirmation(bool localTavrin, bool offerBackUp, std::optional<std::string> backUpNote,
                          std::optional<std::string> filesFolder, std::shared_ptr<Alerts> alerts);

  void start(std::function<void(TavrinReset::Choice)> completion);
  // Keeps "Erase and reset" enabled exactly while the field holds the word.
  void controlTextDidChange();

  // The buttons of the second step.
  static constexpr size_t cancelButton = 0;
  static constexpr size_t eraseButton = 1;

  const bool localTavrin;
  const bool offerBackUp;
  const std::optional<std::string> backUpNote;
  // The step on screen, or none.
  std::shared_ptr<Alert> alert;

 private:
  void step1();
  void step2(bool trash);
  void show(std::function<void(int)> answered);
  void finish(TavrinReset::Choice choice);

  std::optional<std::string> filesFolder_;
  std::shared_ptr<Alerts> alerts_;
  std::function<void(TavrinReset::Choice)> completion_;
};

}  // namespace tavrin
