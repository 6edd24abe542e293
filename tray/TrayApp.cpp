#include "TrayApp.h"

namespace tavrin::tray {

TrayApp::TrayApp(std::filesystem::path socket, QString fallbackImage, QString trayExecutable, QObject* parent)
    : QObject(parent),
      link_(std::move(socket)),
      item_(fallbackImage),
      notifier_(fallbackImage),
      trayExecutable_(std::move(trayExecutable)) {
  connect(&link_, &HostLink::attachedToHost, this, [this] {
    starter_.remember(commandOfProcess(link_.hostPid()));
    logLine(QStringLiteral("attached to Tavrin Host (pid %1)").arg(link_.hostPid()));
  });
  connect(&link_, &HostLink::detachedFromHost, this, &TrayApp::onDetached);
  connect(&link_, &HostLink::menuChanged, &item_, &TrayItem::showMenu);
  connect(&link_, &HostLink::alertShown, this, &TrayApp::onAlert);
  connect(&link_, &HostLink::alertClosed, this, &TrayApp::onClosed);
  connect(&link_, &HostLink::noticeShown, this,
          [this](const CommandChannel::Notice& n) { notifier_.show(n); });
  connect(&item_, &TrayItem::chosen, this, [this](const std::string& action) {
    if (auto line = CommandChannel::runLine(action)) link_.send(*line);
  });
  connect(&item_, &TrayItem::startHostChosen, this, [this] {
    if (link_.attached()) return;
    starter_.start(trayExecutable_, [this](const QString& how) { logLine(how); });
  });
}

TrayApp::~TrayApp() = default;

AlertWindow* TrayApp::currentAlert() const {
  if (order_.empty()) return nullptr;
  auto it = alerts_.find(order_.front());
  return it == alerts_.end() ? nullptr : it->second.get();
}

void TrayApp::onAlert(const CommandChannel::Alert& alert) {
  if (auto it = alerts_.find(alert.id); it != alerts_.end()) {
    it->second->update(alert);
    return;
  }
  auto window = std::make_unique<AlertWindow>(alert);
  connect(window.get(), &AlertWindow::lineOut, this, [this](const std::string& line) { link_.send(line); });
  alerts_[alert.id] = std::move(window);
  order_.push_back(alert.id);
  showNext();
}

void TrayApp::onClosed(quint64 id) {
  auto it = alerts_.find(id);
  if (it == alerts_.end()) return;
  it->second->closeByHost();
  // Deleted later: the window may be inside its own key or click handler.
  it->second.release()->deleteLater();
  alerts_.erase(it);
  std::erase(order_, id);
  showNext();
}

void TrayApp::showNext() {
  if (auto* w = currentAlert(); w && !w->isVisible()) {
    w->show();
    w->raise();
    w->activateWindow();
  }
}

void TrayApp::onDetached() {
  logLine(QStringLiteral("Tavrin Host has gone; waiting for it to come back"));
  // Nobody can answer them now: the host answers what was open with Cancel.
  for (auto& [id, window] : alerts_) {
    window->closeByHost();
    window.release()->deleteLater();
  }
  alerts_.clear();
  order_.clear();
  item_.showNoHost();
}

}  // namespace tavrin::tray
