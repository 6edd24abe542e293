#include "platform/desktop/Menu.h"

#include <utility>

namespace tavrin {

std::shared_ptr<MenuItem> MenuItem::separator() {
  auto item = std::make_shared<MenuItem>("", "", "");
  item->separator_ = true;
  return item;
}

MenuItem::MenuItem(std::string title, std::string action, std::string keyEquivalent,
                   std::function<void()> handler)
    : title_(std::move(title)),
      action_(std::move(action)),
      key_(std::move(keyEquivalent)),
      handler_(std::move(handler)) {}

void MenuItem::setTitle(const std::string& title) {
  if (title == title_) return;
  title_ = title;
  if (onChange) onChange();
}

void MenuItem::setEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  if (onChange) onChange();
}

bool MenuItem::perform(Chooser chooser) const {
  if (!isEnabled()) return false;
  auto handler = handler_;  // the handler may rebuild the menu
  struct Restore {
    std::shared_ptr<Chooser> slot;
    Chooser outer;
    ~Restore() { *slot = std::move(outer); }
  } restore{current_, std::exchange(*current_, std::move(chooser))};
  handler();
  return true;
}

void Menu::addItem(std::shared_ptr<MenuItem> item) {
  item->current_ = current_;
  item->onChange = [this] {
    if (onChange) onChange();
  };
  items_.push_back(std::move(item));
  if (onChange) onChange();
}

std::shared_ptr<MenuItem> Menu::itemWithAction(const std::string& action) const {
  if (action.empty()) return nullptr;
  for (auto& item : items_)
    if (item->action() == action) return item;
  return nullptr;
}

}  // namespace tavrin
