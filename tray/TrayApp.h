#pragma once
// The tray as a whole: the link to the host, the tray item, the alert windows (one shown
// at a time, in the order the host opened them; while the main app runs it shows them) and
// the notices.
// Qt's main thread only.
#include <QObject>

#include "AlertWindow.h"
#include "HostAlerts.h"
#include "HostLink.h"
#include "HostStarter.h"
#include "Notifier.h"
#include "TrayItem.h"

namespace tavrin::tray {

class TrayApp : public QObject {
  Q_OBJECT
 public:
  TrayApp(std::filesystem::path socket, QString fallbackImage, QString trayExecutable,
          QObject* parent = nullptr);
  ~TrayApp() override;
  HostLink& link() { return link_; }
  TrayItem& item() { return item_; }
  // The window of the alert on screen, if any.
  AlertWindow* currentAlert() const { return alerts_.current(); }

 private:
  void onDetached();

  HostLink link_;
  TrayItem item_;
  Notifier notifier_;
  HostStarter starter_;
  QString trayExecutable_;
  HostAlerts alerts_;
};

}  // namespace tavrin::tray
