#pragma once
// One of the host's alerts as a window: the style's icon, the message, the informative
// text, the checkbox or text field, and the buttons in the host's order. What the person
// does goes back as client lines; the window closes when the host says the alert closed.
// Qt's main thread only.
#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <vector>

#include "protocol/CommandChannel.h"

namespace tavrin::tray {

class AlertWindow : public QDialog {
  Q_OBJECT
 public:
  explicit AlertWindow(const CommandChannel::Alert& alert, QWidget* parent = nullptr);
  quint64 alertId() const { return alert_.id; }
  // The host's newer view of the same alert (enabled buttons, checkbox, field).
  void update(const CommandChannel::Alert& alert);

  // The button that Return (Qt::Key_Return) or Escape presses; -1 for none.
  static int buttonForKey(const CommandChannel::Alert& alert, int qtKey);

  const std::vector<QPushButton*>& buttons() const { return buttons_; }
  QCheckBox* checkbox() const { return checkbox_; }
  QLineEdit* field() const { return field_; }
  // Presses button index as a click does; ignored while it is disabled.
  void press(int index);
  // The host closed the alert: the window goes without answering.
  void closeByHost();

 signals:
  // A client line for the host (check, field or answer).
  void lineOut(const std::string& line);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void pressKey(int qtKey);
  // The window's parts, built in this order from alert_.
  QLabel* makeIcon();
  void addTexts(QVBoxLayout& column);
  void addInputs(QVBoxLayout& column);
  QHBoxLayout* makeButtonRow();
  QPushButton* makeButton(size_t index);

  CommandChannel::Alert alert_;
  QLabel* icon_ = nullptr;
  QLabel* message_ = nullptr;
  QLabel* text_ = nullptr;
  QCheckBox* checkbox_ = nullptr;
  QLineEdit* field_ = nullptr;
  std::vector<QPushButton*> buttons_;
  bool answered_ = false;
};

// Long texts from the host are cut to what a window can show.
QString shown(const std::string& text, int limit);

}  // namespace tavrin::tray
