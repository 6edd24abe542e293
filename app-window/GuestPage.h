#pragma once
// Where the window shows TavrinOS's own page: a web view in the app, a stand-in in tests.
// Qt's main thread only.
#include <QString>
#include <QWidget>

namespace tavrin::app {

class GuestPage : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;
  virtual void load(const QString& url) = 0;
  virtual QString title() const = 0;
  virtual QString url() const = 0;

 signals:
  void titleChanged();
  void loaded(bool ok);
  // The page cannot be shown at all on this machine (its renderer would not run).
  void unusable(const QString& why);
};

}  // namespace tavrin::app
