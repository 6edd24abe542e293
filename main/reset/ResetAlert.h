#pragma once
// The reset's alerts as data, and what shows them. The user-interface layer presents
// them (tavrinctl in the terminal) and answers with the platform's button codes.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

struct ResetAlertButton {
  std::string title;
  std::string keyEquivalent;  // "\r" is the Return key
  bool destructive = false;
  bool enabled = true;
};

struct ResetAlertCheckbox {
  std::string title;
  bool on = false;
  double width = 0, height = 0;
};

struct ResetAlertField {
  std::string placeholder;
  std::string text;
  double width = 0, height = 0;
  bool initialFirstResponder = false;
  // The field's delegate: called after each change of text.
  std::function<void()> textDidChange;
};

struct ResetAlert {
  enum class Style { informational, warning, critical };
  Style style = Style::warning;
  std::string message;
  std::string informativeText;
  std::vector<std::shared_ptr<ResetAlertButton>> buttons;
  std::shared_ptr<ResetAlertCheckbox> checkbox;  // accessory, or none
  std::shared_ptr<ResetAlertField> field;        // accessory, or none
};

// Button answers: the first button 1000, the second 1001, the third 1002.
inline constexpr int firstButtonReturn = 1000;
inline constexpr int secondButtonReturn = 1001;
inline constexpr int thirdButtonReturn = 1002;

// Key codes the confirmation reacts to.
inline constexpr int keyReturn = 36;
inline constexpr int keyEscape = 53;
inline constexpr int keyEnter = 76;

// Shows alerts and delivers key-down events to local monitors. Main thread only.
class ResetAlertPresenter {
 public:
  virtual ~ResetAlertPresenter() = default;
  // Shows the alert (as a sheet of the named window when one is given, else modally with
  // the host in front) and calls done once with the button code.
  virtual void show(std::shared_ptr<ResetAlert> alert, const std::optional<std::string>& window,
                    std::function<void(int response)> done) = 0;
  // Presses a button of the alert on screen, as a click would.
  virtual void press(const std::shared_ptr<ResetAlert>& alert, size_t index) = 0;
  // Local key-down monitor: the handler gets the key code and the alert the key went to, and
  // returns true to swallow the event. Returns a token for removeKeyMonitor.
  virtual int addKeyMonitor(
      std::function<bool(int keyCode, const std::shared_ptr<ResetAlert>& target)> handler) = 0;
  virtual void removeKeyMonitor(int token) = 0;
};

}  // namespace tavrin
