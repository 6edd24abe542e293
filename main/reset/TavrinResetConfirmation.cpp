#include "reset/TavrinResetConfirmation.h"

#include "basics/TavrinShared.h"
#include "reset/TavrinResetPlan.h"

namespace tavrin {

namespace {

std::shared_ptr<ResetAlertButton> button(const std::string& title, const std::string& key, bool destructive) {
  auto b = std::make_shared<ResetAlertButton>();
  b->title = title;
  b->keyEquivalent = key;
  b->destructive = destructive;
  return b;
}
}  // namespace

TavrinResetConfirmation::TavrinResetConfirmation(std::optional<std::string> window, bool localTavrin,
                                                 bool offerBackUp, std::optional<std::string> backUpNote,
                                                 std::optional<std::string> filesFolder,
                                                 std::shared_ptr<ResetAlertPresenter> presenter)
    : window(std::move(window)),
      localTavrin(localTavrin),
      offerBackUp(offerBackUp),
      backUpNote(std::move(backUpNote)),
      filesFolder_(std::move(filesFolder)),
      presenter_(std::move(presenter)) {}

void TavrinResetConfirmation::start(std::function<void(TavrinReset::Choice)> completion) {
  completion_ = std::move(completion);
  step1();
}

void TavrinResetConfirmation::show(std::function<void(int)> answered) {
  std::weak_ptr<TavrinResetConfirmation> weak = weak_from_this();
  // Return, Escape and keypad Enter can only press the first button, "Cancel".
  keys = presenter_->addKeyMonitor([weak](int code, const std::shared_ptr<ResetAlert>& target) {
    auto self = weak.lock();
    if (!self || !self->alert || target != self->alert) return false;
    if (code != keyReturn && code != keyEscape && code != keyEnter) return false;
    self->presenter_->press(self->alert, 0);
    return true;
  });
  presenter_->show(alert, window, [weak, answered = std::move(answered)](int response) {
    if (auto self = weak.lock()) answered(response);
  });
}

void TavrinResetConfirmation::removeKeys() {
  if (keys) presenter_->removeKeyMonitor(*keys);
  keys.reset();
}

void TavrinResetConfirmation::finish(TavrinReset::Choice choice) {
  auto done = std::move(completion_);
  completion_ = nullptr;
  if (done) done(choice);
}

void TavrinResetConfirmation::step1() {
  auto a = std::make_shared<ResetAlert>();
  a->style = ResetAlert::Style::critical;
  a->message = "Reset " + TavrinOSName::text + " on this Mac?";
  a->informativeText = TavrinResetPlan::warning(localTavrin, filesFolder_, TavrinOSName::text);
  if (offerBackUp) {
    a->informativeText += "\n\nBack up first if you may want this Tavrin again.";
    if (backUpNote) a->informativeText += " " + *backUpNote;
  }
  a->buttons.push_back(button("Cancel", "\r", false));
  a->buttons.push_back(button("Continue…", "", true));
  if (offerBackUp) a->buttons.push_back(button("Back Up First…", "", false));
  a->checkbox = std::make_shared<ResetAlertCheckbox>();
  a->checkbox->title = "Also move " + TavrinOSName::text + " to the Trash";
  a->checkbox->width = 320;
  a->checkbox->height = 22;
  alert = a;
  auto checkbox = a->checkbox;
  show([this, checkbox](int response) {
    removeKeys();
    alert.reset();
    if (response == thirdButtonReturn)
      finish({TavrinReset::Choice::backUp, false});
    else if (response == secondButtonReturn)
      step2(checkbox->on);
    else
      finish({TavrinReset::Choice::cancel, false});
  });
}

void TavrinResetConfirmation::step2(bool trash) {
  auto a = std::make_shared<ResetAlert>();
  a->style = ResetAlert::Style::critical;
  a->message = "Type " + TavrinResetPlan::word + " to erase " + TavrinOSName::text;
  a->informativeText = localTavrin ? "This erases the Tavrin on this Mac and all of " + TavrinOSName::text +
                                         "'s data on this Mac."
                                   : "This erases all of " + TavrinOSName::text + "'s data on this Mac.";
  a->informativeText += trash ? " " + TavrinOSName::text + " then moves to the Trash."
                              : " " + TavrinOSName::text + " then quits.";
  a->buttons.push_back(button("Cancel", "\r", false));
  erase = button("Erase and reset", "", true);
  erase->enabled = false;
  a->buttons.push_back(erase);
  field = std::make_shared<ResetAlertField>();
  field->placeholder = TavrinResetPlan::word;
  field->width = 260;
  field->height = 24;
  field->initialFirstResponder = true;
  std::weak_ptr<TavrinResetConfirmation> weak = weak_from_this();
  field->textDidChange = [weak] {
    if (auto self = weak.lock()) self->controlTextDidChange();
  };
  a->field = field;
  alert = a;
  show([this, trash](int response) {
    removeKeys();
    alert.reset();
    std::string text = field ? field->text : std::string();
    field.reset();
    erase.reset();
    // The typed word is read again here: a button enabled a moment ago is not enough.
    if (response == secondButtonReturn && TavrinResetPlan::confirms(text))
      finish({TavrinReset::Choice::erase, trash});
    else
      finish({TavrinReset::Choice::cancel, false});
  });
}

void TavrinResetConfirmation::controlTextDidChange() {
  if (erase && field) erase->enabled = TavrinResetPlan::confirms(field->text);
}

}  // namespace tavrin
