/*
 * Holds the content of an alert and carries it from being shown to being answered, independent of
 * what draws it. Alerts::show() marks the alert as shown and hands it to the presenter, or posts
 * an automatic answer when none presents alerts. While it is shown, edits reach the presenter
 * through changed(). respond() ends the cycle: it takes the alert off the list, tells the
 * presenter and then runs the completion.
 */
#include "platform/desktop/Alert.h"

#include <algorithm>

#include "base/LogSink.h"

namespace tavrin {

Alert::Alert() = default;

std::shared_ptr<Alert> Alert::make() {
  return std::shared_ptr<Alert>(new Alert());
}

const char* Alert::styleName(Style style) {
  switch (style) {
    case Style::warning:
      return "warning";
    case Style::informational:
      return "informational";
    case Style::critical:
      return "critical";
  }
  return "warning";
}

// Silent until the alert is shown, so it can be built up step by step without notifying a
// presenter.
void Alert::changed() {
  if (!shown_) return;
  if (auto alerts = shownBy_.lock())
    if (auto p = alerts->presenter()) p->alertChanged(shared_from_this());
}

void Alert::setStyle(Style style) {
  style_ = style;
  changed();
}
void Alert::setMessageText(const std::string& text) {
  message_ = text;
  changed();
}
void Alert::setInformativeText(const std::string& text) {
  informative_ = text;
  changed();
}

size_t Alert::addButton(const std::string& title) {
  Button b;
  b.title = title;
  // The first button added answers to Return until setButtonKeyEquivalent() changes it.
  if (buttons_.empty()) b.keyEquivalent = returnKey;
  buttons_.push_back(b);
  changed();
  return buttons_.size() - 1;
}

void Alert::setButtonKeyEquivalent(size_t index, const std::string& key) {
  if (index >= buttons_.size()) return;
  buttons_[index].keyEquivalent = key;
  changed();
}
void Alert::setButtonDestructive(size_t index, bool destructive) {
  if (index >= buttons_.size()) return;
  buttons_[index].destructive = destructive;
  changed();
}
void Alert::setButtonEnabled(size_t index, bool enabled) {
  if (index >= buttons_.size() || buttons_[index].enabled == enabled) return;
  buttons_[index].enabled = enabled;
  changed();
}

void Alert::setCheckbox(const std::string& title, bool on, Size size) {
  // An alert carries either a checkbox or a text field; setting one removes the other.
  field_.reset();
  checkbox_ = Checkbox{title, on, size};
  changed();
}
void Alert::setTextField(const std::string& placeholder, const std::string& text, Size size,
                         bool firstResponder) {
  checkbox_.reset();
  field_ = TextField{placeholder, text, size, firstResponder};
  changed();
}

void Alert::setCheckboxOn(bool on) {
  if (!checkbox_ || checkbox_->on == on) return;
  checkbox_->on = on;
  changed();
}

void Alert::setFieldText(const std::string& text) {
  // Equal text ends here, so a change handler that sets the same text again does not recurse.
  if (!field_ || field_->text == text) return;
  field_->text = text;
  // Runs before changed(), so the presenter sees what the handler adjusted, such as a button's
  // enabled state.
  if (onFieldChange) onFieldChange(*this);
  changed();
}

// Picks the answer that does least: a button titled "Cancel", else a sole button, else the first
// one not marked destructive. With a destructive "Delete" followed by "Keep" the result is
// firstButtonReturn + 1. If all are destructive, the first is taken.
int Alert::cancelResponse() const {
  if (buttons_.empty()) return firstButtonReturn;
  for (size_t i = 0; i < buttons_.size(); ++i)
    if (buttons_[i].title == "Cancel") return firstButtonReturn + static_cast<int>(i);
  if (buttons_.size() == 1) return firstButtonReturn;
  for (size_t i = 0; i < buttons_.size(); ++i)
    if (!buttons_[i].destructive) return firstButtonReturn + static_cast<int>(i);
  return firstButtonReturn;
}

bool Alert::keyDown(int keyCode) {
  if (!shown_ || !onKeyDown) return false;
  // The monitor may answer the alert, which may drop the last other reference to it.
  auto self = shared_from_this();
  return onKeyDown(*this, keyCode);
}

void Alert::answerUnattended() {
  if (!shown_) return;
  // show() has made sure there is at least one button, so the index derived from this code is
  // valid.
  int code = cancelResponse();
  size_t index = static_cast<size_t>(code - firstButtonReturn);
  std::string title = index < buttons_.size() ? buttons_[index].title : "";
  const auto alerts = shownBy_.lock();
  LogSink::write(alerts ? alerts->log_ : LogSink::Writer(),
                 "no one is attached to answer the alert \"" + message_ + "\"; answered \"" + title + "\"");
  // The fallback answer goes through even when that button is disabled.
  buttons_[index].enabled = true;
  respond(code);
}

bool Alert::respond(int response) {
  if (!shown_) return false;
  int index = response - firstButtonReturn;
  if (index < 0 || index >= static_cast<int>(buttons_.size())) return false;
  if (!buttons_[static_cast<size_t>(index)].enabled) return false;
  // Cleared before anything else is called, so a second answer from the presenter or the
  // completion is turned away.
  shown_ = false;
  // The list in Alerts may hold the last reference, and closed() drops it.
  auto self = shared_from_this();
  if (auto alerts = shownBy_.lock()) alerts->closed(self);
  shownBy_.reset();
  // Moved out first, so the completion may show this alert again and store a new one without
  // overwriting the function being run.
  auto completion = std::move(completion_);
  completion_ = nullptr;
  if (completion) completion(response);
  return true;
}

void Alerts::show(const std::shared_ptr<Alert>& alert, std::function<void(int)> completion) {
  if (!alert || alert->shown_) return;
  // An alert without buttons gets the platform's default one.
  if (alert->buttons_.empty()) alert->addButton("OK");
  // The state is complete before the presenter hears of the alert, because respond() refuses an
  // alert that is not marked as shown.
  alert->completion_ = std::move(completion);
  alert->shown_ = true;
  alert->shownBy_ = weak_from_this();
  // The id is given once and kept when the same alert is shown again.
  if (!alert->id_) alert->id_ = nextID_++;
  shown_.push_back(alert);
  auto p = presenter();
  if (p && p->presentsAlerts()) {
    p->alertShown(alert);
    return;
  }
  // Posted rather than answered here, so the completion does not run inside show(). The weak
  // pointer lets the job pass quietly if the alert is gone by then.
  std::weak_ptr<Alert> weak = alert;
  loop_->post([weak] {
    if (auto a = weak.lock()) a->answerUnattended();
  });
}

void Alerts::closed(const std::shared_ptr<Alert>& alert) {
  shown_.erase(std::remove(shown_.begin(), shown_.end(), alert), shown_.end());
  if (auto p = presenter()) p->alertClosed(alert);
}

}  // namespace tavrin
