#pragma once
// Alerts as a model: style, message, informative text, buttons (key equivalent,
// destructive flag, enabled state) and an optional checkbox or text field. A shown
// alert is presented by the attached terminal client and answered with the button
// codes 1000, 1001, 1002, ... (first, second, third button). With no one to present
// it, it is logged and answered with its Cancel button. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

class Alert;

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

class Alert : public std::enable_shared_from_this<Alert> {
 public:
  enum class Style { warning, informational, critical };
  static constexpr int firstButtonReturn = 1000;
  static constexpr int secondButtonReturn = 1001;
  static constexpr int thirdButtonReturn = 1002;
  // Key equivalents of buttons.
  static inline const std::string returnKey = "\r";
  static inline const std::string escapeKey = "\x1b";

  struct Button {
    std::string title;
    std::string keyEquivalent;
    bool destructive = false;
    bool enabled = true;
  };
  struct Checkbox {
    std::string title;
    bool on = false;
  };
  struct TextField {
    std::string placeholder;
    std::string text;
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
  void setCheckbox(const std::string& title, bool on);
  const std::optional<TextField>& textField() const { return field_; }
  void setTextField(const std::string& placeholder, const std::string& text = "");

  // The person's edits, from the presenter. A text change calls onFieldChange so the
  // owner can enable or disable buttons (its controlTextDidChange).
  void setCheckboxOn(bool on);
  void setFieldText(const std::string& text);
  std::function<void(Alert&)> onFieldChange;

  // Shows the alert; completion gets the pressed button's code once, on the main loop.
  void show(std::function<void(int response)> completion);
  // Presses a button. Ignored unless shown, the code names a button and it is enabled.
  bool respond(int response);
  // Answers with the Cancel button (the only button when there is one), logging it.
  void answerUnattended();
  bool isShown() const { return shown_; }
  uint64_t id() const { return id_; }

  // The alerts on screen, oldest first.
  static std::vector<std::shared_ptr<Alert>> shownAlerts();
  static void setPresenter(std::weak_ptr<AlertPresenter> presenter);
  // The code unattended alerts get: Cancel, else the only button, else the first
  // button that is not destructive, else the first.
  int cancelResponse() const;

 private:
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
  uint64_t id_;
};

}  // namespace tavrin
