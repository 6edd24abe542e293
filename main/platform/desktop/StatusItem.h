#pragma once
// The menu-bar item as a model: button image, tooltip, disabled look, visibility and
// its menu. The system status bar keeps the items of the process; the command socket
// observes it and shows it to the attached clients. Main thread only.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/Menu.h"

namespace tavrin {

// An image as the menu bar needs it: where it came from and its size in points.
struct Image {
  std::string path;
  double width = 0;
  double height = 0;
  bool isTemplate = false;
  std::string accessibilityDescription;
};

// The size in the platform's size-to-text form, "{18, 18}" or "{18, 12.5}".
std::string sizeText(double width, double height);

class StatusItemButton {
 public:
  const std::optional<Image>& image() const { return image_; }
  void setImage(std::optional<Image> image);
  const std::string& toolTip() const { return toolTip_; }
  void setToolTip(const std::string& text);
  bool appearsDisabled() const { return appearsDisabled_; }
  void setAppearsDisabled(bool disabled);

  std::function<void()> onChange;

 private:
  std::optional<Image> image_;
  std::string toolTip_;
  bool appearsDisabled_ = false;
};

class StatusItem {
 public:
  StatusItem();
  // Absent when the item has no button; ours always has one.
  StatusItemButton* button() { return &button_; }
  const StatusItemButton* button() const { return &button_; }
  bool isVisible() const { return visible_; }
  void setVisible(bool visible);
  const std::shared_ptr<Menu>& menu() const { return menu_; }
  void setMenu(std::shared_ptr<Menu> menu);

  std::function<void()> onChange;

 private:
  void changed();
  StatusItemButton button_;
  bool visible_ = true;
  std::shared_ptr<Menu> menu_;
};

// The menu bar's items: one per host, in its context.
class StatusBar : public std::enable_shared_from_this<StatusBar> {
 public:
  // A new square item; it stays in the bar until removed or destroyed.
  std::shared_ptr<StatusItem> statusItem();
  void removeStatusItem(const std::shared_ptr<StatusItem>& item);
  // The live items, oldest first.
  std::vector<std::shared_ptr<StatusItem>> items();

  // Called on the main thread after any change of any item or its menu.
  int addObserver(std::function<void()> fn);
  void removeObserver(int token);

 private:
  void notify();
  std::vector<std::weak_ptr<StatusItem>> items_;
  std::map<int, std::function<void()>> observers_;
  int nextToken_ = 1;
};

}  // namespace tavrin
