#pragma once
// The host's notices as desktop notifications (org.freedesktop.Notifications); without a
// notification server, as a small message window.
// Qt's main thread only.
#include <QMessageBox>
#include <QObject>
#include <QPointer>

#include "protocol/CommandChannel.h"

namespace tavrin::tray {

class Notifier : public QObject {
  Q_OBJECT
 public:
  // markPath: the mark's image, the notices' icon where no themed icon is installed.
  explicit Notifier(QString markPath, QObject* parent = nullptr)
      : QObject(parent), markPath_(std::move(markPath)) {}
  ~Notifier() override;
  // What the notification server is given as the app's icon: a themed icon's name or a file URL.
  QString appIconName() const;
  // True when it went to the notification server.
  bool show(const CommandChannel::Notice& notice);

 private:
  QString markPath_;
  QPointer<QMessageBox> window_;
};

}  // namespace tavrin::tray
