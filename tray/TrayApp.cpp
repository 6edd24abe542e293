/*
 * Wires the tray's parts together: signals from link_ drive the item, the alerts and the notices,
 * and the user's choices in the item go back to link_ or to starter_.
 */
#include "TrayApp.h"

namespace tavrin::tray {

TrayApp::TrayApp(std::filesystem::path socket, QString fallbackImage, QString trayExecutable, QObject* parent)
    : QObject(parent),
      link_(std::move(socket)),
      item_(fallbackImage),
      notifier_(fallbackImage),
      trayExecutable_(std::move(trayExecutable)),
      alerts_(link_) {
  connect(&link_, &HostLink::attachedToHost, this, [this] {
    // Read while the host lives, as its /proc entry goes with the process.
    starter_.remember(commandOfProcess(link_.hostPid()));
    logLine(QStringLiteral("attached to Tavrin Host (pid %1)").arg(link_.hostPid()));
  });
  connect(&link_, &HostLink::detachedFromHost, this, &TrayApp::onDetached);
  connect(&link_, &HostLink::menuChanged, &item_, &TrayItem::showMenu);
  // The item is hidden exactly while the main app runs, and the app shows the alerts then.
  connect(&link_, &HostLink::menuChanged, this,
          [this](const CommandChannel::Menu& menu) { alerts_.setShown(!menu.hasItem || menu.visible); });
  connect(&link_, &HostLink::noticeShown, this,
          [this](const CommandChannel::Notice& n) { notifier_.show(n); });
  connect(&item_, &TrayItem::chosen, this, [this](const std::string& action) {
    if (auto line = CommandChannel::runLine(action)) link_.send(*line);
  });
  connect(&item_, &TrayItem::startHostChosen, this, [this] {
    // The start entry stays until a menu with an item arrives, so it can be chosen with a host
    // already attached.
    if (link_.attached()) return;
    starter_.start(trayExecutable_, [this](const QString& how) { logLine(how); });
  });
}

TrayApp::~TrayApp() = default;

void TrayApp::onDetached() {
  logLine(QStringLiteral("Tavrin Host has gone; waiting for it to come back"));
  // A host that is gone sends no menu, so alerts hidden for the main app would stay hidden.
  alerts_.setShown(true);
  item_.showNoHost();
}

}  // namespace tavrin::tray
