#pragma once
// Shows the reset's alerts through the interface's alert model, so an attached terminal
// client answers them: buttons, checkbox and field are copied over, edits come back, and
// a field change re-applies the buttons' enabled state. Main thread only.
#include <map>
#include <memory>

#include "platform/Alert.h"
#include "reset/ResetAlert.h"

namespace tavrin {

class ResetAlertBridge : public ResetAlertPresenter, public std::enable_shared_from_this<ResetAlertBridge> {
 public:
  void show(std::shared_ptr<ResetAlert> alert, const std::optional<std::string>& window,
            std::function<void(int response)> done) override;
  void press(const std::shared_ptr<ResetAlert>& alert, size_t index) override;
  int addKeyMonitor(
      std::function<bool(int keyCode, const std::shared_ptr<ResetAlert>& target)> handler) override;
  void removeKeyMonitor(int token) override;

  // A key-down in the open alert: the monitors decide first; true when one swallowed it.
  bool keyDown(const std::shared_ptr<ResetAlert>& alert, int keyCode);
  // The interface's alert showing this reset alert, or null once it is closed.
  std::shared_ptr<Alert> shownAs(const std::shared_ptr<ResetAlert>& alert) const;

 private:
  std::map<ResetAlert*, std::shared_ptr<Alert>> open_;
  std::map<int, std::function<bool(int, const std::shared_ptr<ResetAlert>&)>> monitors_;
  int lastToken_ = 0;
};

}  // namespace tavrin
