#pragma once
// The host's menu-bar item as a tray item: icon (the installed themed icon, or the mark's
// pixmaps, which alone can show the disabled look), tooltip, and the menu with the status
// line as its first, disabled entry. Without a host it offers to start one.
// Qt's main thread only.
#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <functional>

#include "protocol/CommandChannel.h"

namespace tavrin::tray {

class TrayItem : public QObject {
  Q_OBJECT
 public:
  // fallbackImage: the mark shown before a host names its image (may be empty).
  explicit TrayItem(QString fallbackImage, QObject* parent = nullptr);
  ~TrayItem() override;
  void showMenu(const CommandChannel::Menu& menu);
  void showNoHost();
  QMenu* menu() { return menu_.get(); }
  QSystemTrayIcon& icon() { return icon_; }

  static inline const QString notRunning = QStringLiteral("Tavrin Host is not running");
  static inline const QString startHost = QStringLiteral("Start Tavrin Host");

 signals:
  // A menu item with this action was chosen.
  void chosen(const std::string& action);
  void startHostChosen();

 private:
  void rebuild(const std::vector<CommandChannel::MenuEntry>& items);
  void setImage(const QString& path, bool disabled);

  std::unique_ptr<QMenu> menu_;
  QSystemTrayIcon icon_;
  QString fallbackImage_;
  QString imagePath_;
  bool imageDisabled_ = false;
  bool hasImage_ = false;
  std::vector<CommandChannel::MenuEntry> shownItems_;
  bool showingNoHost_ = false;
};

}  // namespace tavrin::tray
