/*
 * Carries an alert from setup through display to a single answer. Setters fill the model quietly
 * until show() lists it and hands it to the presenter, or posts an unattended answer when nobody
 * can see it. Both paths end in respond(), which closes the alert and calls the completion. The
 * list, the presenter slot and the id counter are shared by all alerts without a lock, so calls
 * must stay on one thread.
 */
#include "platform/Alert.h"

#include <algorithm>

#include "platform/LogSink.h"
#include "platform/RunLoop.h"

namespace tavrin {

namespace {
// These strong references keep a shown alert alive after its caller lets go of it.
std::vector<std::shared_ptr<Alert>>& shownList() {
  static std::vector<std::shared_ptr<Alert>> list;
  return list;
}
// Held weakly: a presenter that goes away simply stops being found.
std::weak_ptr<AlertPresenter>& presenterSlot() {
  static std::weak_ptr<AlertPresenter> p;
  return p;
}
uint64_t nextID = 1;
}  // namespace

Alert::Alert() : id_(nextID++) {}

std::shared_ptr<Alert> Alert::make() {
  // The constructor is private, so make_shared cannot reach it.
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

void Alert::changed() {
  if (!shown_) return;
  if (auto p = presenterSlot().lock()) p->alertChanged(shared_from_this());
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

void Alert::setCheckbox(const std::string& title, bool on) {
  // Setting one accessory clears the other, which keeps at most one present.
  field_.reset();
  checkbox_ = Checkbox{title, on};
  changed();
}
void Alert::setTextField(const std::string& placeholder, const std::string& text) {
  checkbox_.reset();
  field_ = TextField{placeholder, text};
  changed();
}

void Alert::setCheckboxOn(bool on) {
  if (!checkbox_ || checkbox_->on == on) return;
  checkbox_->on = on;
  changed();
}

void Alert::setFieldText(const std::string& text) {
  // Unchanged text ends here, so an owner that sets the same text again from onFieldChange does
  // not recurse.
  if (!field_ || field_->text == text) return;
  field_->text = text;
  // The owner reacts before the final notice, so that notice already reflects buttons it enabled
  // or disabled.
  if (onFieldChange) onFieldChange(*this);
  changed();
}

// With a destructive "Delete" and a plain "Keep" there is no Cancel and more than one button, so
// the answer is 1001, for "Keep".
int Alert::cancelResponse() const {
  if (buttons_.empty()) return firstButtonReturn;
  for (size_t i = 0; i < buttons_.size(); ++i)
    if (buttons_[i].title == "Cancel") return firstButtonReturn + static_cast<int>(i);
  if (buttons_.size() == 1) return firstButtonReturn;
  for (size_t i = 0; i < buttons_.size(); ++i)
    if (!buttons_[i].destructive) return firstButtonReturn + static_cast<int>(i);
  return firstButtonReturn;
}

void Alert::show(std::function<void(int)> completion) {
  if (shown_) return;
  // An alert without buttons gets the platform's default one.
  if (buttons_.empty()) addButton("OK");
  completion_ = std::move(completion);
  shown_ = true;
  auto self = shared_from_this();
  shownList().push_back(self);
  auto presenter = presenterSlot().lock();
  if (presenter && presenter->presentsAlerts()) {
    presenter->alertShown(self);
    return;
  }
  // Answered on the next turn of the loop, so the caller's code after show() runs first.
  std::weak_ptr<Alert> weak = self;
  mainLoop().post([weak] {
    if (auto a = weak.lock()) a->answerUnattended();
  });
}

void Alert::answerUnattended() {
  // Someone may have answered between the post and this turn.
  if (!shown_) return;
  int code = cancelResponse();
  size_t index = static_cast<size_t>(code - firstButtonReturn);
  std::string title = index < buttons_.size() ? buttons_[index].title : "";
  LogSink::write("no one is attached to answer the alert \"" + message_ + "\"; answered \"" + title + "\"");
  // The fallback answer goes through even when that button is disabled.
  buttons_[index].enabled = true;
  respond(code);
}

bool Alert::respond(int response) {
  if (!shown_) return false;
  int index = response - firstButtonReturn;
  // With two buttons, 1001 maps to index 1 and is accepted; 1002 maps to 2 and is refused.
  if (index < 0 || index >= static_cast<int>(buttons_.size())) return false;
  if (!buttons_[static_cast<size_t>(index)].enabled) return false;
  // Cleared before any callback, so a second answer from inside one is refused.
  shown_ = false;
  // The list may hold the last reference, so this one keeps the alert alive past the erase.
  auto self = shared_from_this();
  auto& list = shownList();
  list.erase(std::remove(list.begin(), list.end(), self), list.end());
  if (auto p = presenterSlot().lock()) p->alertClosed(self);
  // Moved out before the call, so the completion can show this alert again with a new one.
  auto completion = std::move(completion_);
  completion_ = nullptr;
  if (completion) completion(response);
  return true;
}

std::vector<std::shared_ptr<Alert>> Alert::shownAlerts() {
  // Returned as a copy, so answering alerts while walking the result does not disturb the walk.
  return shownList();
}

void Alert::setPresenter(std::weak_ptr<AlertPresenter> presenter) {
  presenterSlot() = std::move(presenter);
}

}  // namespace tavrin
