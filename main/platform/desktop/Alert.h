#pragma once
// Alerts as a model: style, message, informative text, buttons (key equivalent,
// destructive flag, enabled state) and an optional checkbox or text field. Alerts are
// shown through the host's `Alerts`, presented by the attached clients and
// answered with the button codes 1000, 1001, 1002, ... (first, second, third button).
// With no one to present it, an alert is logged and answered with its Cancel button.
// Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/LogSink.h"
#include "platform/dispatch/RunLoop.h"

namespace tavrin {

class Alert;
class Alerts;

// Whoever shows alerts to a person (the command socket with its attached clients).
class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  // True while a person can see and answer alerts.
  virtual bool presentsAlerts() const = 0;
  virtual void alertShown(const std::shared_ptr<Alert>& alert) = 0;
  virtual void alertChanged(const std::shared_ptr<Alert>& alert) = 0;
  virtual void alertClosed(const std::shared_ptr<Alert>& alert) = 0;
};

// An accessory's frame, for presenters that lay it out.
struct AlertAccessorySize {
  double width = 0, height = 0;
  bool operator==(const AlertAccessorySize&) const = default;
};

class Alert : public std::enable_shared_from_this<Alert> {
 public:
  enum class Style { warning, informational, critical };
  static constexpr int firstButtonReturn = 1000;
  static constexpr int secondButtonReturn = 1001;
  static constexpr int thirdButtonReturn = 1002;
  // Key equivalents of buttons.
  static inline const std::string returnKey = "\r";
  static inline const std::string escapeKey = "\x1b";
  // Key codes a key-down monitor sees.
  static constexpr int keyReturn = 36;
  static constexpr int keyEscape = 53;
  static constexpr int keyEnter = 76;

  struct Button {
    std::string title;
    std::string keyEquivalent;
    bool destructive = false;
    bool enabled = true;
  };
  using Size = AlertAccessorySize;
  struct Checkbox {
    std::string title;
    bool on = false;
    Size size;
  };
  struct TextField {
    std::string placeholder;
    std::string text;
    Size size;
    // Takes the keyboard when the alert opens.
    bool firstResponder = false;
  };

  static std::shared_ptr<Alert> make();

  Style style() const { return style_; }
  void setStyle(Style style);
  static const char* styleName(Style style);
  const std::string& messageText() const { return message_; }
  void setMessageText(const std::string& text);
  const std::string& informativeText() const { return informative_; }
  void setInformativeText(const std::string& text);

  // Returns the new button's index (0 for the first). The first button added gets
  // Return as its key equivalent, as the platform does.
  size_t addButton(const std::string& title);
  const std::vector<Button>& buttons() const { return buttons_; }
  void setButtonKeyEquivalent(size_t index, const std::string& key);
  void setButtonDestructive(size_t index, bool destructive);
  void setButtonEnabled(size_t index, bool enabled);

  // At most one accessory: a checkbox or a text field.
  const std::optional<Checkbox>& checkbox() const { return checkbox_; }
  void setCheckbox(const std::string& title, bool on, Size size = {});
  const std::optional<TextField>& textField() const { return field_; }
  void setTextField(const std::string& placeholder, const std::string& text = "", Size size = {},
                    bool firstResponder = false);

  // The person's edits, from the presenter. A text change calls onFieldChange so the
  // owner can enable or disable buttons (its controlTextDidChange).
  void setCheckboxOn(bool on);
  void setFieldText(const std::string& text);
  std::function<void(Alert&)> onFieldChange;

  // The alert's local key-down monitor: gets the key code, returns true to swallow the key.
  std::function<bool(Alert&, int keyCode)> onKeyDown;
  // A key pressed while the alert is shown; true when the monitor swallowed it.
  bool keyDown(int keyCode);

  // Presses a button. Ignored unless shown, the code names a button and it is enabled.
  bool respond(int response);
  // Answers with the Cancel button (the only button when there is one), logging it.
  void answerUnattended();
  bool isShown() const { return shown_; }
  // Its number among the alerts of the host that showed it, from the first show on; 0 before.
  uint64_t id() const { return id_; }

  // The code unattended alerts get: Cancel, else the only button, else the first
  // button that is not destructive, else the first.
  int cancelResponse() const;

 private:
  friend class Alerts;
  Alert();
  void changed();
  Style style_ = Style::warning;
  std::string message_;
  std::string informative_;
  std::vector<Button> buttons_;
  std::optional<Checkbox> checkbox_;
  std::optional<TextField> field_;
  std::function<void(int)> completion_;
  bool shown_ = false;
  std::weak_ptr<Alerts> shownBy_;
  uint64_t id_ = 0;
};

// The host's alerts on screen and whoever presents them. One per host, in its context.
class Alerts : public std::enable_shared_from_this<Alerts> {
 public:
  // log: where an alert answered with no one to present it is reported.
  explicit Alerts(std::shared_ptr<RunLoop> loop, LogSink::Writer log = {})
      : loop_(std::move(loop)), log_(std::move(log)) {}

  // Shows the alert; completion gets the pressed button's code once. With no one to present
  // it, it is answered unattended on the next turn of the loop, so the caller's code after
  // show() runs first.
  void show(const std::shared_ptr<Alert>& alert, std::function<void(int response)> completion);
  // The alerts on screen, oldest first.
  std::vector<std::shared_ptr<Alert>> shown() const { return shown_; }
  void setPresenter(std::weak_ptr<AlertPresenter> presenter) { presenter_ = std::move(presenter); }
  std::shared_ptr<AlertPresenter> presenter() const { return presenter_.lock(); }

 private:
  friend class Alert;
  void closed(const std::shared_ptr<Alert>& alert);
  std::shared_ptr<RunLoop> loop_;
  const LogSink::Writer log_;
  std::weak_ptr<AlertPresenter> presenter_;
  std::vector<std::shared_ptr<Alert>> shown_;
  uint64_t nextID_ = 1;
};

}  // namespace tavrin
