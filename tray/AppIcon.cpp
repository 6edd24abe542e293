#include "AppIcon.h"

#include <QPainter>
#include <QPixmap>

namespace tavrin::tray {

namespace {

// Drawn when no image file can be read: a filled purple circle.
QPixmap plainMark() {
  QPixmap p(64, 64);
  p.fill(Qt::transparent);
  QPainter painter(&p);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0x6d, 0x4a, 0xd9));
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(8, 8, 48, 48);
  return p;
}

}  // namespace

std::optional<QIcon> themedIcon() {
  if (!QIcon::hasThemeIcon(themeIconName)) return std::nullopt;
  return QIcon::fromTheme(themeIconName);
}

QIcon appIcon(const QString& markPath) {
  if (auto themed = themedIcon()) return *themed;
  return markIcon(markPath, false);
}

QIcon markIcon(const QString& path, bool disabled) {
  QPixmap pixmap;
  if (path.isEmpty() || !pixmap.load(path)) pixmap = plainMark();
  QIcon icon(pixmap);
  if (!disabled) return icon;
  return QIcon(icon.pixmap(pixmap.size(), QIcon::Disabled));
}

}  // namespace tavrin::tray
