#pragma once
// The host's alerts as windows, for a desktop client (the tray, the main app): one shown at a
// time, in the order the host opened them, answered over the client's link and closed when
// the host closes them or goes away.
// Qt's main thread only.
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <deque>
#include <map>
#include <memory>

#include "AlertWindow.h"
#include "HostLink.h"

namespace tavrin::tray {

class HostAlerts : public QObject {
  Q_OBJECT
 public:
  explicit HostAlerts(HostLink& link, QObject* parent = nullptr);
  ~HostAlerts() override;
  // The window of the alert on screen (or next to be), if any.
  AlertWindow* current() const;
  // Whether this client shows them now; a hidden one keeps them for later.
  void setShown(bool shown);
  // Alerts opened from now on go over this window.
  void setParentWindow(QWidget* window) { parent_ = window; }

 private:
  void onAlert(const CommandChannel::Alert& alert);
  void onClosed(quint64 id);
  void clear();
  void showNext();

  HostLink& link_;
  QPointer<QWidget> parent_;
  bool shown_ = true;
  std::map<quint64, std::unique_ptr<AlertWindow>> alerts_;
  std::deque<quint64> order_;
};

}  // namespace tavrin::tray
