/*
 * Asks twice before a reset and passes the resulting choice to the completion given to start. The
 * first alert leads to cancel, back up or the second alert; the second leads to erase or cancel.
 * Each step stores its alert in the shared member before show displays it, and each answer clears
 * that member. The object has to be owned by a shared_ptr, because answers and field changes reach
 * it through weak_from_this and are dropped once it is gone.
 */
#include "reset/TavrinResetConfirmation.h"

#include "basics/TavrinShared.h"
#include "protocol/ResetConfirmationText.h"
#include "reset/TavrinResetPlan.h"

namespace tavrin {

TavrinResetConfirmation::TavrinResetConfirmation(bool localTavrin, bool offerBackUp,
                                                 std::optional<std::string> backUpNote,
                                                 std::optional<std::string> filesFolder,
                                                 std::shared_ptr<Alerts> alerts)
    : localTavrin(localTavrin),
      offerBackUp(offerBackUp),
      backUpNote(std::move(backUpNote)),
      filesFolder_(std::move(filesFolder)),
      alerts_(std::move(alerts)) {}

void TavrinResetConfirmation::start(std::function<void(TavrinReset::Choice)> completion) {
  completion_ = std::move(completion);
  step1();
}

void TavrinResetConfirmation::show(std::function<void(int)> answered) {
  // Return, Escape and keypad Enter can only press the first button, "Cancel".
  alert->onKeyDown = [](Alert& shown, int code) {
    if (code != Alert::keyReturn && code != Alert::keyEscape && code != Alert::keyEnter) return false;
    shown.respond(Alert::firstButtonReturn);
    return true;
  };
  std::weak_ptr<TavrinResetConfirmation> weak = weak_from_this();
  // The lock keeps this object alive while the handler runs, which the handlers in step1 and step2
  // rely on because they capture a bare this.
  alerts_->show(alert, [weak, answered = std::move(answered)](int response) {
    if (auto self = weak.lock()) answered(response);
  });
}

void TavrinResetConfirmation::finish(TavrinReset::Choice choice) {
  // Moved out before the call, so a second finish finds nothing to call and the completion may
  // itself call start again without its new callback being overwritten.
  auto done = std::move(completion_);
  completion_ = nullptr;
  if (done) done(choice);
}

void TavrinResetConfirmation::step1() {
  auto a = Alert::make();
  a->setStyle(Alert::Style::critical);
  a->setMessageText(ResetConfirmationText::firstMessage(TavrinOSName::text));
  a->setInformativeText(ResetConfirmationText::firstText(localTavrin, filesFolder_, offerBackUp, backUpNote,
                                                         TavrinOSName::text));
  a->addButton(ResetConfirmationText::cancelButton);  // the first button takes Return
  a->setButtonDestructive(a->addButton(ResetConfirmationText::continueButton), true);
  if (offerBackUp) a->addButton(ResetConfirmationText::backUpButton);
  a->setCheckbox(ResetConfirmationText::trashCheckbox(TavrinOSName::text), false, {320, 22});
  alert = a;
  // Weak: the alert holds this completion until it is answered.
  std::weak_ptr<Alert> answered = a;
  show([this, answered](int response) {
    // Cleared first so that step2 can put its own alert here. The checkbox is then read through
    // the weak pointer; if the alert is already gone, trash counts as off.
    alert.reset();
    auto a = answered.lock();
    // The third button exists only when a backup is offered.
    if (response == Alert::thirdButtonReturn)
      finish({TavrinReset::Choice::backUp, false});
    else if (response == Alert::secondButtonReturn)
      step2(a && a->checkbox() && a->checkbox()->on);
    else
      finish({TavrinReset::Choice::cancel, false});
  });
}

void TavrinResetConfirmation::step2(bool trash) {
  auto a = Alert::make();
  a->setStyle(Alert::Style::critical);
  a->setMessageText(ResetConfirmationText::secondMessage(TavrinOSName::text));
  a->setInformativeText(ResetConfirmationText::secondText(localTavrin, trash, TavrinOSName::text));
  a->addButton(ResetConfirmationText::cancelButton);
  a->addButton(ResetConfirmationText::eraseButton);
  a->setButtonDestructive(eraseButton, true);
  // Disabled until a field change brings text that confirms accepts.
  a->setButtonEnabled(eraseButton, false);
  a->setTextField(TavrinResetPlan::word, "", {260, 24}, true);
  // A strong pointer here would form a cycle, since this object holds the alert and the alert
  // holds the callback.
  std::weak_ptr<TavrinResetConfirmation> weak = weak_from_this();
  a->onFieldChange = [weak](Alert&) {
    if (auto self = weak.lock()) self->controlTextDidChange();
  };
  alert = a;
  std::weak_ptr<Alert> answered = a;
  show([this, answered, trash](int response) {
    alert.reset();
    auto a = answered.lock();
    std::string text = a && a->textField() ? a->textField()->text : std::string();
    // The typed word is read again here: a button enabled a moment ago is not enough.
    if (response == Alert::secondButtonReturn && TavrinResetPlan::confirms(text))
      finish({TavrinReset::Choice::erase, trash});
    else
      finish({TavrinReset::Choice::cancel, false});
  });
}

void TavrinResetConfirmation::controlTextDidChange() {
  if (alert && alert->textField())
    alert->setButtonEnabled(eraseButton, TavrinResetPlan::confirms(alert->textField()->text));
}

}  // namespace tavrin
