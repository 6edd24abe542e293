#pragma once
// The app's icon as the desktop knows it. An installed package puts a themed icon (hicolor)
// named after the app's bundle identifier, as its desktop entries name it; a panel draws a
// named icon at its own size and in its own place. A build tree has none: the mark's image
// file, or a drawn mark, stands in for it.
// Qt's main thread, once the application object exists.
#include <QIcon>
#include <QString>
#include <optional>

#include "protocol/AppRegistry.h"

namespace tavrin::tray {

inline const QString themeIconName = QString::fromStdString(AppRegistry::appBundleID);

// The installed themed icon; absent where the icon theme search path holds none.
std::optional<QIcon> themedIcon();
// The icon of the app's windows: the themed one, else the mark at markPath, else a drawn mark.
QIcon appIcon(const QString& markPath);
// The mark as pixmaps: the image at path, else a drawn mark; with the disabled look if asked.
QIcon markIcon(const QString& path, bool disabled);

}  // namespace tavrin::tray
