#pragma once
// The two-step confirmation before a reset: what is erased and kept, then the typed word.
// Keyboard shortcuts can only cancel.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "reset/ResetAlert.h"
#include "reset/TavrinReset.h"

namespace tavrin {

class TavrinResetConfirmation : public std::enable_shared_from_this<TavrinResetConfirmation> {
 public:
  // filesFolder: the active shared folder as the user reads it (~/…), or none.
  TavrinResetConfirmation(std::optional<std::string> window, bool localTavrin, bool offerBackUp,
                          std::optional<std::string> backUpNote, std::optional<std::string> filesFolder,
                          std::shared_ptr<ResetAlertPresenter> presenter);

  void start(std::function<void(TavrinReset::Choice)> completion);
  // Keeps "Erase and reset" enabled exactly while the field holds the word.
  void controlTextDidChange();

  const std::optional<std::string> window;
  const bool localTavrin;
  const bool offerBackUp;
  const std::optional<std::string> backUpNote;
  std::shared_ptr<ResetAlert> alert;
  std::shared_ptr<ResetAlertField> field;
  std::shared_ptr<ResetAlertButton> erase;
  std::optional<int> keys;

 private:
  void step1();
  void step2(bool trash);
  void show(std::function<void(int)> answered);
  void removeKeys();
  void finish(TavrinReset::Choice choice);

  std::optional<std::string> filesFolder_;
  std::shared_ptr<ResetAlertPresenter> presenter_;
  std::function<void(TavrinReset::Choice)> completion_;
};

}  // namespace tavrin
