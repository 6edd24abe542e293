/*
 * Copies each reset alert into an interface alert, shows that one and carries the user's changes
 * back. open_ pairs the two by the reset alert's address from show() until the response arrives,
 * and press() and shownAs() rely on that entry. Keys take a separate path: keyDown() offers them
 * to the registered monitors.
 */
#include "reset/ResetAlertBridge.h"

namespace tavrin {

namespace {
Alert::Style styleOf(ResetAlert::Style style) {
  switch (style) {
    case ResetAlert::Style::informational:
      return Alert::Style::informational;
    case ResetAlert::Style::warning:
      return Alert::Style::warning;
    case ResetAlert::Style::critical:
      return Alert::Style::critical;
  }
  return Alert::Style::warning;
}

// Indexes match because show() adds the buttons in order; the loop stops at the shorter list.
void applyButtons(Alert& shown, const ResetAlert& alert) {
  for (size_t i = 0; i < alert.buttons.size() && i < shown.buttons().size(); ++i)
    shown.setButtonEnabled(i, alert.buttons[i]->enabled);
}
}  // namespace

void ResetAlertBridge::show(std::shared_ptr<ResetAlert> alert, const std::optional<std::string>&,
                            std::function<void(int)> done) {
  // There are no windows to attach a sheet to: every alert is shown on its own.
  auto shown = Alert::make();
  shown->setStyle(styleOf(alert->style));
  shown->setMessageText(alert->message);
  shown->setInformativeText(alert->informativeText);
  for (auto& b : alert->buttons) {
    size_t i = shown->addButton(b->title);
    shown->setButtonKeyEquivalent(i, b->keyEquivalent);
    shown->setButtonDestructive(i, b->destructive);
  }
  applyButtons(*shown, *alert);
  if (alert->checkbox) shown->setCheckbox(alert->checkbox->title, alert->checkbox->on);
  if (alert->field) shown->setTextField(alert->field->placeholder, alert->field->text);
  std::weak_ptr<ResetAlert> weakAlert = alert;
  // The new text is stored before textDidChange runs, so the handler sees it, and the buttons are
  // copied afterwards to pick up any enabled flags it changed.
  shown->onFieldChange = [weakAlert](Alert& a) {
    auto target = weakAlert.lock();
    if (!target || !target->field || !a.textField()) return;
    target->field->text = a.textField()->text;
    if (target->field->textDidChange) target->field->textDidChange();
    applyButtons(a, *target);
  };
  // Registered before showing, so the response handler finds the entry even if it runs inside
  // show().
  open_[alert.get()] = shown;
  std::weak_ptr<ResetAlertBridge> weak = weak_from_this();
  ResetAlert* key = alert.get();
  // Final values are copied back and the entry is dropped before done runs. done is still called
  // when the bridge or the alert is gone.
  shown->show([weak, weakAlert, key, done = std::move(done)](int response) {
    auto target = weakAlert.lock();
    if (auto self = weak.lock()) {
      auto it = self->open_.find(key);
      if (it != self->open_.end()) {
        if (target && target->checkbox && it->second->checkbox())
          target->checkbox->on = it->second->checkbox()->on;
        if (target && target->field && it->second->textField())
          target->field->text = it->second->textField()->text;
        self->open_.erase(it);
      }
    }
    if (done) done(response);
  });
}

void ResetAlertBridge::press(const std::shared_ptr<ResetAlert>& alert, size_t index) {
  if (auto shown = shownAs(alert)) shown->respond(Alert::firstButtonReturn + static_cast<int>(index));
}

int ResetAlertBridge::addKeyMonitor(std::function<bool(int, const std::shared_ptr<ResetAlert>&)> handler) {
  // Tokens start at 1 and are not reused, so removing a stale one cannot hit a newer monitor.
  monitors_[++lastToken_] = std::move(handler);
  return lastToken_;
}

void ResetAlertBridge::removeKeyMonitor(int token) {
  monitors_.erase(token);
}

bool ResetAlertBridge::keyDown(const std::shared_ptr<ResetAlert>& alert, int keyCode) {
  // Walking a copy lets a monitor add or remove monitors, itself included. They run in order of
  // registration, and the first to return true ends the pass.
  auto copy = monitors_;
  for (auto& [token, monitor] : copy)
    if (monitor && monitor(keyCode, alert)) return true;
  return false;
}

std::shared_ptr<Alert> ResetAlertBridge::shownAs(const std::shared_ptr<ResetAlert>& alert) const {
  auto it = open_.find(alert.get());
  return it == open_.end() ? nullptr : it->second;
}

}  // namespace tavrin
