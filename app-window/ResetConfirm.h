#pragma once
// The app's two-step reset confirmation, in the host's words: what is erased and kept with
// the Trash checkbox, then the typed word. Return and Escape can only cancel.
// Qt's main thread only.
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <optional>
#include <string>

namespace tavrin::app {

class ResetConfirm : public QObject {
  Q_OBJECT
 public:
  enum class Choice { erase, cancel, backUp };
  // localTavrin: this data home holds an OS image to erase. filesFolder: the shared folder as
  // the user reads it (~/…), or none.
  ResetConfirm(QWidget* parent, bool localTavrin, std::optional<std::string> filesFolder);
  ~ResetConfirm() override;
  // Shows step 1 window-modal; answered() follows once.
  void start();

  // The step on screen, for the window's keys and the tests.
  QMessageBox* first() const { return first_; }
  QDialog* second() const { return second_; }
  QLineEdit* field() const { return field_; }
  QPushButton* eraseButton() const { return erase_; }

 signals:
  void answered(tavrin::app::ResetConfirm::Choice choice, bool trash);

 private:
  void step2(bool trash);
  void finish(Choice choice, bool trash);

  QWidget* parent_;
  bool localTavrin_;
  std::optional<std::string> filesFolder_;
  bool done_ = false;
  QPointer<QMessageBox> first_;
  QPointer<QDialog> second_;
  QPointer<QLineEdit> field_;
  QPointer<QPushButton> erase_;
};

}  // namespace tavrin::app
