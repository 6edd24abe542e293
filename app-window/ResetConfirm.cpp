/*
 * Asks twice before a reset and reports one outcome through answered. start opens the first box,
 * whose buttons lead to step2, a back-up or a cancel; step2 opens the dialog with the typed word.
 * Both dialogs open without blocking, so the flow continues in their finished handlers, and each
 * ending passes through finish. The Trash choice travels from the first step to the second as an
 * argument.
 */
#include "ResetConfirm.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

#include "protocol/ResetConfirmationText.h"

namespace tavrin::app {

namespace text = ResetConfirmationText;

namespace {
const std::string kName = "TavrinOS";
QString q(const std::string& s) {
  return QString::fromStdString(s);
}
}  // namespace

ResetConfirm::ResetConfirm(QWidget* parent, bool localTavrin, std::optional<std::string> filesFolder)
    : parent_(parent), localTavrin_(localTavrin), filesFolder_(std::move(filesFolder)) {}

ResetConfirm::~ResetConfirm() {
  // The dialogs belong to parent_, not to this object, and would stay on screen without it. The
  // QPointers are null once a dialog is gone, so deleting them at any step is harmless.
  delete first_;
  delete second_;
}

void ResetConfirm::finish(Choice choice, bool trash) {
  // Keeps answered to a single emission, which the owner relies on: it starts the reset and drops
  // this object in reply.
  if (done_) return;
  done_ = true;
  emit answered(choice, trash);
}

void ResetConfirm::start() {
  auto* box = new QMessageBox(parent_);
  first_ = box;
  box->setIcon(QMessageBox::Critical);
  box->setWindowTitle(q(text::firstMessage(kName)));
  box->setText(q(text::firstMessage(kName)));
  // The app itself offers the back-up, so the note that sends the user here is left out.
  box->setInformativeText(q(text::firstText(localTavrin_, filesFolder_, true, std::nullopt, kName)));
  QPushButton* cancel = box->addButton(q(text::cancelButton), QMessageBox::RejectRole);
  QPushButton* go = box->addButton(q(text::continueButton), QMessageBox::DestructiveRole);
  QPushButton* backUp = box->addButton(q(text::backUpButton), QMessageBox::ActionRole);
  box->setDefaultButton(cancel);
  // Escape or closing the box counts as clicking Cancel, so the handler below sees a button that
  // is neither go nor backUp and cancels.
  box->setEscapeButton(cancel);
  auto* trash = new QCheckBox(q(text::trashCheckbox(kName)));
  box->setCheckBox(trash);
  connect(box, &QMessageBox::finished, this, [this, box, go, backUp, trash] {
    // The buttons are custom, so the clicked one is compared by pointer rather than reading
    // finished's result code.
    QAbstractButton* clicked = box->clickedButton();
    const bool t = trash->isChecked();
    // Deferred, because the box is still emitting the signal that runs this handler.
    box->deleteLater();
    if (clicked == go)
      step2(t);
    else if (clicked == backUp)
      finish(Choice::backUp, false);
    else
      finish(Choice::cancel, false);
  });
  box->open();
}

void ResetConfirm::step2(bool trash) {
  auto* d = new QDialog(parent_);
  second_ = d;
  d->setWindowModality(Qt::WindowModal);
  d->setWindowTitle(q(text::secondMessage(kName)));
  auto* icon = new QLabel;
  icon->setPixmap(d->style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(48, 48));
  // Escaped because the label is rich text: a "<" in the message would otherwise be read as
  // markup.
  auto* message = new QLabel(QStringLiteral("<b>%1</b>").arg(q(text::secondMessage(kName)).toHtmlEscaped()));
  auto* informative = new QLabel(q(text::secondText(localTavrin_, trash, kName)));
  informative->setWordWrap(true);
  auto* field = new QLineEdit;
  field_ = field;
  // A placeholder is not part of the field's text, so the word shown still has to be typed.
  field->setPlaceholderText(q(text::word));
  field->setMinimumWidth(260);
  auto* buttons = new QDialogButtonBox;
  QPushButton* cancel = buttons->addButton(q(text::cancelButton), QDialogButtonBox::RejectRole);
  QPushButton* erase = buttons->addButton(q(text::eraseButton), QDialogButtonBox::DestructiveRole);
  erase_ = erase;
  // Return presses Cancel, even with the word typed.
  cancel->setDefault(true);
  // Push buttons in a dialog are auto-default and take over Return when focused; without this,
  // tabbing to Erase would let Return press it.
  erase->setAutoDefault(false);
  // textChanged fires only on a change, so the button has to start disabled by hand for the empty
  // field.
  erase->setEnabled(false);
  connect(field, &QLineEdit::textChanged, erase,
          [erase](const QString& t) { erase->setEnabled(text::confirms(t.toStdString())); });
  connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
  // Connected directly, because a button box emits neither accepted nor rejected for a destructive
  // button.
  connect(erase, &QPushButton::clicked, d, &QDialog::accept);
  auto* side = new QVBoxLayout;
  side->addWidget(message);
  side->addWidget(informative);
  side->addWidget(field);
  auto* top = new QHBoxLayout;
  top->addWidget(icon, 0, Qt::AlignTop);
  top->addLayout(side, 1);
  auto* all = new QVBoxLayout(d);
  all->addLayout(top);
  all->addWidget(buttons);
  connect(d, &QDialog::finished, this, [this, d, field, trash](int result) {
    // The typed word is read again here: a button enabled a moment ago is not enough.
    const bool yes = result == QDialog::Accepted && text::confirms(field->text().toStdString());
    d->deleteLater();
    // A cancel always reports trash as false, even with the box ticked in step 1, so the app is
    // not trashed without an erase.
    finish(yes ? Choice::erase : Choice::cancel, yes && trash);
  });
  d->open();
  field->setFocus();
}

}  // namespace tavrin::app
