/*
 * Puts a host notice on the desktop. show tries the session bus first; a missing server and a
 * failed call both end in the message window. That window outlives show, so window_ tracks it for
 * the next notice and for the destructor.
 */
#include "Notifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QFileInfo>
#include <QUrl>

#include "AlertWindow.h"
#include "AppIcon.h"

namespace tavrin::tray {

namespace {
const QString service = QStringLiteral("org.freedesktop.Notifications");
}

Notifier::~Notifier() {
  // The window has no parent to delete it. window_ is null once the user has closed it, and
  // deleting null does nothing.
  delete window_.data();
}

QString Notifier::appIconName() const {
  if (themedIcon()) return themeIconName;
  if (!markPath_.isEmpty() && QFileInfo::exists(markPath_))
    return QUrl::fromLocalFile(QFileInfo(markPath_).absoluteFilePath()).toString();
  return QStringLiteral("dialog-information");
}

bool Notifier::show(const CommandChannel::Notice& notice) {
  const QString summary = shown(notice.message, 200);
  const QString body = shown(notice.text, 4096);
  auto bus = QDBusConnection::sessionBus();
  if (bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(service)) {
    QDBusInterface server(service, QStringLiteral("/org/freedesktop/Notifications"), service, bus);
    // The 0 replaces no earlier notification, and the -1 leaves the expiry to the server. The call
    // holds up the GUI thread until the reply.
    QDBusReply<uint> reply = server.call(QStringLiteral("Notify"), QStringLiteral("Tavrin"), uint(0),
                                         appIconName(), summary, body, QStringList(), QVariantMap(), int(-1));
    if (reply.isValid()) return true;
  }
  // One window for the newest notice: an older one it replaces was read or is stale.
  delete window_.data();
  window_ = new QMessageBox(QMessageBox::Information, summary, summary, QMessageBox::Ok);
  window_->setInformativeText(body);
  window_->setAttribute(Qt::WA_DeleteOnClose);
  window_->setModal(false);
  window_->show();
  return false;
}

}  // namespace tavrin::tray
