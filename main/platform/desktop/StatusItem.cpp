/*
 * Passes changes upward: a button or menu calls its item's onChange hook, the item calls the
 * bar's, and the bar calls its observers. Observers get no details, only the signal that something
 * changed, and read the state back through items(). The bar refers to its items weakly, so whoever
 * asked for an item keeps it alive.
 */
#include "platform/desktop/StatusItem.h"

#include <cstdio>

namespace tavrin {

std::string sizeText(double width, double height) {
  char buf[96];
  // %g drops trailing zeros and keeps six significant digits: 18.0 becomes 18, 12.5 stays 12.5.
  std::snprintf(buf, sizeof buf, "{%g, %g}", width, height);
  return buf;
}

void StatusItemButton::setImage(std::optional<Image> image) {
  // Images are not compared, so setting an equal one still notifies, unlike the setters below.
  image_ = std::move(image);
  if (onChange) onChange();
}

void StatusItemButton::setToolTip(const std::string& text) {
  if (text == toolTip_) return;
  toolTip_ = text;
  if (onChange) onChange();
}

void StatusItemButton::setAppearsDisabled(bool disabled) {
  if (disabled == appearsDisabled_) return;
  appearsDisabled_ = disabled;
  if (onChange) onChange();
}

StatusItem::StatusItem() {
  button_.onChange = [this] { changed(); };
}

void StatusItem::changed() {
  if (onChange) onChange();
}

void StatusItem::setVisible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  changed();
}

void StatusItem::setMenu(std::shared_ptr<Menu> menu) {
  // The old menu may live on elsewhere; unhooked, it no longer reports to this item.
  if (menu_) menu_->onChange = nullptr;
  menu_ = std::move(menu);
  if (menu_) menu_->onChange = [this] { changed(); };
  changed();
}

std::shared_ptr<StatusItem> StatusBar::statusItem() {
  auto item = std::make_shared<StatusItem>();
  // An item may outlive its bar.
  item->onChange = [weak = weak_from_this()] {
    if (auto bar = weak.lock()) bar->notify();
  };
  items_.push_back(item);
  notify();
  return item;
}

void StatusBar::removeStatusItem(const std::shared_ptr<StatusItem>& item) {
  // Also sweeps out entries whose item is already destroyed.
  std::erase_if(items_, [&](auto& w) {
    auto s = w.lock();
    return !s || s == item;
  });
  // The caller may still hold the item; its later changes must not reach this bar.
  if (item) item->onChange = nullptr;
  notify();
}

std::vector<std::shared_ptr<StatusItem>> StatusBar::items() {
  std::vector<std::shared_ptr<StatusItem>> out;
  std::erase_if(items_, [](auto& w) { return w.expired(); });
  for (auto& w : items_)
    if (auto s = w.lock()) out.push_back(s);
  return out;
}

int StatusBar::addObserver(std::function<void()> fn) {
  int token = nextToken_++;
  observers_[token] = std::move(fn);
  return token;
}

void StatusBar::removeObserver(int token) {
  observers_.erase(token);
}

void StatusBar::notify() {
  auto copy = observers_;  // an observer may remove itself
  // Running over the copy also means that an observer removed by an earlier one in this round is
  // still called once.
  for (auto& [token, fn] : copy)
    if (fn) fn();
}

}  // namespace tavrin
