#pragma once
// TavrinOS's page in QtWebEngine, with a profile of the app's own whose data lies in folders
// named after the app's bundle identifier (a reset erases them with the rest).
// Qt's main thread only; QtWebEngine runs its own threads and processes behind it.
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "GuestPage.h"

namespace tavrin::app {

class WebGuestPage : public GuestPage {
  Q_OBJECT
 public:
  explicit WebGuestPage(QWidget* parent = nullptr);
  ~WebGuestPage() override;
  void load(const QString& url) override;
  QString title() const override;
  QString url() const override;

 private:
  QWebEngineProfile* profile_;
  QWebEngineView* view_;
  bool everLoaded_ = false;
};

}  // namespace tavrin::app
