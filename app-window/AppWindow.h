#pragma once
// The main app's one window: TavrinOS's page while the guest runs, a page of its own with the
// host's status line otherwise, and the "TavrinOS" menu that posts the host's command words.
// Qt's main thread only.
#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QStackedWidget>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "AppRules.h"
#include "GuestPage.h"
#include "ResetConfirm.h"

namespace tavrin::app {

// reset-response.json, the host's answer to "reset".
struct ResetResponse {
  std::string state;  // "stopping" or "refused"
  std::string error;
  double at = 0;  // seconds since 1970
};

struct AppServices {
  // Posts a command word; done hears, later, whether the host acknowledged it.
  std::function<void(const std::string& word, std::function<void(bool acknowledged)> done)> post;
  std::function<void(QWidget* parent)> backUp;
  std::function<void(QWidget* parent)> showLogs;
  // Whether the data home holds an OS image to erase.
  std::function<bool()> localTavrin;
  // The folder shared with TavrinOS as the user reads it (~/…), or none.
  std::function<std::optional<std::string>()> filesFolder;
  // After a reset that asked for it, once the host has gone.
  std::function<void()> trashApp;
  // The host's last answer to "reset", absent when there is none.
  std::function<std::optional<ResetResponse>()> resetResponse;
  // Seconds since 1970.
  std::function<double()> now;
};

class AppWindow : public QMainWindow {
  Q_OBJECT
 public:
  // makePage gives the view of TavrinOS's page, made when it is first needed.
  AppWindow(std::function<GuestPage*()> makePage, AppServices services, QWidget* parent = nullptr);
  ~AppWindow() override;

  Page page() const { return shown_; }
  QString statusText() const { return status_->text(); }
  // The menu item with this title, for the window's keys and the tests.
  QAction* action(const QString& title) const;
  ResetConfirm* resetConfirm() const { return reset_.get(); }
  GuestPage* guestPage() const { return guest_; }

 public slots:
  void setHostView(const tavrin::app::HostView& view);
  // The host went away: after "quit" or an accepted reset the app ends with it.
  void hostGone();
  // A second start asked for the window.
  void bringForward();

 signals:
  void closing();
  // TavrinOS's page cannot be shown here at all.
  void guestUnusable(const QString& why);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void choose(const MenuEntry& entry);
  void post(const std::string& word);
  void hostDidNotTake();
  void showStatusPage();
  void updateTitle();
  void loadGuest();
  void readResetAnswer();

  std::function<GuestPage*()> makePage_;
  GuestPage* guest_ = nullptr;
  AppServices services_;
  QStackedWidget* stack_;
  QLabel* status_;
  QLabel* hint_;
  QWidget* statusPage_;
  std::map<QString, QAction*> actions_;
  std::vector<QAction*> hostActions_;
  std::unique_ptr<ResetConfirm> reset_;
  HostView view_;
  Page shown_ = Page::status;
  bool endWithHost_ = false;
  bool trashAfterReset_ = false;
  double resetPostedAt_ = 0;
  QTimer resetAnswer_;
};

}  // namespace tavrin::app
