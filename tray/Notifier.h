#pragma once
// The host's notices as desktop notifications (org.freedesktop.Notifications); without a
// notification server, as a small message window.
#include <QMessageBox>
#include <QObject>
#include <QPointer>

#include "protocol/CommandChannel.h"

namespace tavrin::tray {

class Notifier : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~Notifier() override;
  // True when it went to the notification server.
  bool show(const CommandChannel::Notice& notice);

 private:
  QPointer<QMessageBox> window_;
};

}  // namespace tavrin::tray
