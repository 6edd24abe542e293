#include "TrayItem.h"

#include <QApplication>
#include <QCursor>
#include <QFileInfo>
#include <QKeySequence>

#include "AlertWindow.h"
#include "AppIcon.h"

namespace tavrin::tray {

namespace {

constexpr int titleLimit = 200;

QString menuTitle(const std::string& title) {
  // "&" marks a mnemonic in a menu: the host's titles are plain text.
  return shown(title, titleLimit).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QKeySequence keyFor(const std::string& key) {
  if (key.size() != 1 || !std::isalnum(static_cast<unsigned char>(key[0]))) return {};
  return QKeySequence(QStringLiteral("Ctrl+") + QChar(key[0]).toUpper());
}

}  // namespace

TrayItem::TrayItem(QString fallbackImage, QObject* parent)
    : QObject(parent), menu_(std::make_unique<QMenu>()), fallbackImage_(std::move(fallbackImage)) {
  icon_.setContextMenu(menu_.get());
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // A plain click opens the menu too, as a menu-bar item does.
    if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
  });
  showNoHost();
}

TrayItem::~TrayItem() {
  icon_.setContextMenu(nullptr);
}

void TrayItem::setImage(const QString& path, bool disabled) {
  if (hasImage_ && path == imagePath_ && disabled == imageDisabled_) return;
  hasImage_ = true;
  imagePath_ = path;
  imageDisabled_ = disabled;
  // A named icon cannot look disabled: then the panel gets the mark's pixmaps with that look.
  auto themed = disabled ? std::nullopt : themedIcon();
  icon_.setIcon(themed ? *themed : markIcon(path, disabled));
}

void TrayItem::showNoHost() {
  showingNoHost_ = true;
  shownItems_.clear();
  menu_->clear();
  auto* status = menu_->addAction(notRunning);
  status->setEnabled(false);
  menu_->addSeparator();
  auto* start = menu_->addAction(startHost);
  connect(start, &QAction::triggered, this, &TrayItem::startHostChosen);
  icon_.setToolTip(notRunning);
  setImage(fallbackImage_, true);
  icon_.setVisible(true);
}

void TrayItem::rebuild(const std::vector<CommandChannel::MenuEntry>& items) {
  menu_->clear();
  for (const auto& item : items) {
    if (item.separator) {
      menu_->addSeparator();
      continue;
    }
    auto* action = menu_->addAction(menuTitle(item.title));
    action->setEnabled(item.enabled);
    action->setShortcut(keyFor(item.key));
    // Shown as the item's key; the host's key equivalents act only while its menu is open.
    action->setShortcutContext(Qt::WidgetShortcut);
    connect(action, &QAction::triggered, this, [this, name = item.action] { emit chosen(name); });
  }
}

void TrayItem::showMenu(const CommandChannel::Menu& menu) {
  if (!menu.hasItem) {
    // The host has no item yet: nothing of its own to show.
    return;
  }
  // The same shape is changed in place, so an open menu follows the host without closing.
  bool sameShape = !showingNoHost_ && shownItems_.size() == menu.items.size();
  for (size_t i = 0; sameShape && i < menu.items.size(); ++i)
    sameShape = shownItems_[i].separator == menu.items[i].separator &&
                shownItems_[i].action == menu.items[i].action && shownItems_[i].key == menu.items[i].key;
  if (sameShape) {
    auto actions = menu_->actions();
    for (size_t i = 0; i < menu.items.size() && i < static_cast<size_t>(actions.size()); ++i) {
      if (menu.items[i].separator) continue;
      if (shownItems_[i].title != menu.items[i].title) actions[i]->setText(menuTitle(menu.items[i].title));
      if (shownItems_[i].enabled != menu.items[i].enabled) actions[i]->setEnabled(menu.items[i].enabled);
    }
  } else {
    rebuild(menu.items);
  }
  showingNoHost_ = false;
  shownItems_ = menu.items;
  QString path = fallbackImage_;
  if (menu.image && !menu.image->path.empty()) {
    path = QString::fromStdString(menu.image->path);
    // A template is a mask the menu bar colours for itself; a tray cannot, so it shows the
    // coloured mark beside it, which reads on light and dark panels alike.
    QString coloured = QFileInfo(path).absolutePath() + QStringLiteral("/tavrin-mark-purple.png");
    if (menu.image->isTemplate && QFileInfo::exists(coloured)) path = coloured;
  }
  setImage(path, menu.disabled);
  const QString tip = shown(menu.toolTip, titleLimit);
  if (icon_.toolTip() != tip) icon_.setToolTip(tip);
  if (icon_.isVisible() != menu.visible) icon_.setVisible(menu.visible);
}

}  // namespace tavrin::tray
