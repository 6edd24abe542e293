#include "AlertWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QStyle>
#include <QVBoxLayout>

#include "HostLink.h"

namespace tavrin::tray {

namespace {

// A style that is not recognised falls through to the warning icon.
QStyle::StandardPixmap iconFor(const std::string& style) {
  if (style == "critical") return QStyle::SP_MessageBoxCritical;
  if (style == "informational") return QStyle::SP_MessageBoxInformation;
  return QStyle::SP_MessageBoxWarning;
}

// These limits count UTF-16 units, not bytes. The message is cut twice, to 1024 for the label and
// to 200 for the window title.
constexpr int messageLimit = 1024;
constexpr int textLimit = 16384;
constexpr int titleLimit = 200;

}  // namespace

// A UTF-8 character takes at most four bytes, so decoding limit * 4 bytes is enough to fill the
// limit without converting a huge text whole. With limit 200 and 1000 ASCII bytes, 800 are
// decoded, then cut to 200 and given an ellipsis, 201 units in all.
QString shown(const std::string& text, int limit) {
  QString s =
      QString::fromUtf8(text.data(), static_cast<qsizetype>(std::min<size_t>(text.size(), limit * 4)));
  if (s.size() > limit || static_cast<qsizetype>(text.size()) > limit * 4) s = s.left(limit) + QChar(0x2026);
  return s;
}

AlertWindow::AlertWindow(const CommandChannel::Alert& alert, QWidget* parent)
    : QDialog(parent), alert_(alert) {
  setWindowTitle(shown(alert.message, titleLimit));
  setWindowModality(Qt::ApplicationModal);
  setAttribute(Qt::WA_DeleteOnClose, false);
  setObjectName(QStringLiteral("alert-%1").arg(alert.id));

  auto* top = new QHBoxLayout;
  top->addWidget(makeIcon());
  auto* column = new QVBoxLayout;
  addTexts(*column);
  addInputs(*column);
  top->addLayout(column, 1);
  QHBoxLayout* row = makeButtonRow();

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(row);
  setMinimumWidth(420);
  if (field_) field_->setFocus();
}

QLabel* AlertWindow::makeIcon() {
  icon_ = new QLabel;
  const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
  icon_->setPixmap(style()->standardIcon(iconFor(alert_.style), nullptr, this).pixmap(size, size));
  icon_->setAlignment(Qt::AlignTop);
  return icon_;
}

void AlertWindow::addTexts(QVBoxLayout& column) {
  message_ = new QLabel(shown(alert_.message, messageLimit));
  QFont bold = message_->font();
  bold.setBold(true);
  message_->setFont(bold);
  message_->setWordWrap(true);
  message_->setTextFormat(Qt::PlainText);
  column.addWidget(message_);
  text_ = new QLabel(shown(alert_.text, textLimit));
  text_->setWordWrap(true);
  text_->setTextFormat(Qt::PlainText);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  text_->setVisible(!alert_.text.empty());
  column.addWidget(text_);
}

void AlertWindow::addInputs(QVBoxLayout& column) {
  if (alert_.checkbox) {
    checkbox_ = new QCheckBox(shown(alert_.checkbox->title, titleLimit));
    checkbox_->setChecked(alert_.checkbox->on);
    connect(checkbox_, &QCheckBox::clicked, this,
            [this](bool on) { emit lineOut(CommandChannel::checkLine(alert_.id, on)); });
    column.addWidget(checkbox_);
  }
  if (alert_.field) {
    field_ = new QLineEdit(QString::fromStdString(alert_.field->text));
    field_->setPlaceholderText(shown(alert_.field->placeholder, titleLimit));
    field_->setMinimumWidth(260);
    connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
      if (auto line = CommandChannel::fieldLine(alert_.id, text.toStdString())) emit lineOut(*line);
    });
    column.addWidget(field_);
  }
}

QHBoxLayout* AlertWindow::makeButtonRow() {
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  for (size_t i = 0; i < alert_.buttons.size(); ++i) {
    auto* button = makeButton(i);
    row->addWidget(button);
    buttons_.push_back(button);
  }
  if (alert_.buttons.empty())
    logLine(QStringLiteral("alert %1 has no buttons: it is shown, and closing it answers nothing")
                .arg(alert_.id));
  else if (alert_.buttons.size() > 3)
    logLine(
        QStringLiteral("alert %1 has %2 buttons: all are shown").arg(alert_.id).arg(alert_.buttons.size()));
  return row;
}

QPushButton* AlertWindow::makeButton(size_t i) {
  const auto& b = alert_.buttons[i];
  auto* button = new QPushButton(shown(b.title, titleLimit));
  button->setEnabled(b.enabled);
  // Keys are the dialog's own (keyPressEvent): no button may take Return by itself.
  button->setAutoDefault(false);
  button->setDefault(false);
  if (b.destructive) {
    button->setProperty("destructive", true);
    button->setAccessibleDescription(QStringLiteral("destructive"));
    QPalette p = button->palette();
    // Red while it can be pressed; the style's grey shows when it cannot.
    for (auto group : {QPalette::Active, QPalette::Inactive})
      p.setColor(group, QPalette::ButtonText, QColor(0xc0, 0x1c, 0x28));
    button->setPalette(p);
  }
  connect(button, &QPushButton::clicked, this, [this, i] { press(static_cast<int>(i)); });
  return button;
}

// Anything but Escape is treated as Return, so callers have to filter other keys first, as
// keyPressEvent() does.
int AlertWindow::buttonForKey(const CommandChannel::Alert& alert, int qtKey) {
  return qtKey == Qt::Key_Escape ? CommandChannel::escapeButton(alert) : CommandChannel::returnButton(alert);
}

void AlertWindow::update(const CommandChannel::Alert& alert) {
  if (alert.id != alert_.id) return;
  // Stored before the widgets change, so a later press uses the newest codes and enabled flags.
  alert_ = alert;
  message_->setText(shown(alert.message, messageLimit));
  text_->setText(shown(alert.text, textLimit));
  text_->setVisible(!alert.text.empty());
  // Only positions present in both lists are refreshed; no button is added or removed here.
  for (size_t i = 0; i < buttons_.size() && i < alert.buttons.size(); ++i) {
    buttons_[i]->setEnabled(alert.buttons[i].enabled);
    buttons_[i]->setText(shown(alert.buttons[i].title, titleLimit));
  }
  if (checkbox_ && alert.checkbox) checkbox_->setChecked(alert.checkbox->on);
  // The person's typing is ahead of the host's echo of it: keep what is in the field.
  if (field_ && alert.field && field_->text().toStdString() != alert.field->text && !field_->hasFocus())
    field_->setText(QString::fromStdString(alert.field->text));
}

void AlertWindow::press(int index) {
  // The range check also takes the -1 that buttonForKey() gives when no button matches the key.
  if (answered_ || index < 0 || static_cast<size_t>(index) >= alert_.buttons.size()) return;
  // A disabled button returns before answered_ is set, so the alert can still be answered
  // afterwards.
  if (!alert_.buttons[index].enabled) return;
  // Set before the emit, because slots run at once and may close this window, which would
  // otherwise answer a second time. If sending fails, TrayApp schedules deletion with
  // deleteLater(), so the object is still alive for hide().
  answered_ = true;
  emit lineOut(CommandChannel::answerLine(alert_.id, alert_.buttons[index].code));
  hide();
}

void AlertWindow::closeByHost() {
  // Must come before close(), or closeEvent() would take this for the person's Escape and send an
  // answer.
  answered_ = true;
  close();
}

void AlertWindow::pressKey(int qtKey) {
  press(buttonForKey(alert_, qtKey));
}

void AlertWindow::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
      // The keypad's Enter counts as Return. These keys never reach QDialog, whose own handling
      // would reject the dialog on Escape or click a default button on Return.
      pressKey(event->key() == Qt::Key_Escape ? Qt::Key_Escape : Qt::Key_Return);
      event->accept();
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}

void AlertWindow::closeEvent(QCloseEvent* event) {
  // Closing the window is Escape; a window the host closed, or one already answered, just goes.
  if (!answered_ && isVisible()) pressKey(Qt::Key_Escape);
  // Accepted even when Escape found no enabled button, in which case the window goes and no answer
  // is sent.
  event->accept();
}

}  // namespace tavrin::tray
