#include "HostAlerts.h"

namespace tavrin::tray {

HostAlerts::HostAlerts(HostLink& link, QObject* parent) : QObject(parent), link_(link) {
  connect(&link_, &HostLink::alertShown, this, &HostAlerts::onAlert);
  connect(&link_, &HostLink::alertClosed, this, &HostAlerts::onClosed);
  // Nobody can answer them now: the host answers what was open with Cancel.
  connect(&link_, &HostLink::detachedFromHost, this, &HostAlerts::clear);
}

HostAlerts::~HostAlerts() = default;

AlertWindow* HostAlerts::current() const {
  if (order_.empty()) return nullptr;
  auto it = alerts_.find(order_.front());
  return it == alerts_.end() ? nullptr : it->second.get();
}

void HostAlerts::setShown(bool shown) {
  if (shown == shown_) return;
  shown_ = shown;
  if (!shown_) {
    if (auto* w = current()) w->hide();
    return;
  }
  showNext();
}

void HostAlerts::onAlert(const CommandChannel::Alert& alert) {
  if (auto it = alerts_.find(alert.id); it != alerts_.end()) {
    it->second->update(alert);
    return;
  }
  auto window = std::make_unique<AlertWindow>(alert, parent_);
  connect(window.get(), &AlertWindow::lineOut, this, [this](const std::string& line) { link_.send(line); });
  alerts_[alert.id] = std::move(window);
  order_.push_back(alert.id);
  showNext();
}

void HostAlerts::onClosed(quint64 id) {
  auto it = alerts_.find(id);
  if (it == alerts_.end()) return;
  it->second->closeByHost();
  // Deleted later: the window may be inside its own key or click handler.
  it->second.release()->deleteLater();
  alerts_.erase(it);
  std::erase(order_, id);
  showNext();
}

void HostAlerts::clear() {
  for (auto& [id, window] : alerts_) {
    window->closeByHost();
    window.release()->deleteLater();
  }
  alerts_.clear();
  order_.clear();
}

void HostAlerts::showNext() {
  if (!shown_) return;
  if (auto* w = current(); w && !w->isVisible()) {
    w->show();
    w->raise();
    w->activateWindow();
  }
}

}  // namespace tavrin::tray
