#pragma once
// The menu of the status item as a model: items in order with title, action name,
// key equivalent and enabled state. The attached clients draw it and run
// its actions through the command socket. Main thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavrin {

// Reaches the person who chose a menu item, where they chose it, with something they
// should see later (what could not be shown to them): a short message and a text.
using Chooser = std::function<void(const std::string& message, const std::string& text)>;

class MenuItem {
 public:
  // A separator has no title and no action.
  static std::shared_ptr<MenuItem> separator();
  MenuItem(std::string title, std::string action, std::string keyEquivalent,
           std::function<void()> handler = nullptr);

  bool isSeparator() const { return separator_; }
  const std::string& title() const { return title_; }
  void setTitle(const std::string& title);
  // The selector name, e.g. "startOS"; empty for items without an action.
  const std::string& action() const { return action_; }
  const std::string& keyEquivalent() const { return key_; }
  // Disabled items and items without a handler cannot be chosen.
  bool isEnabled() const { return enabled_ && handler_ && !separator_; }
  void setEnabled(bool enabled);
  // Runs the action as a click does. False when the item cannot be chosen.
  bool perform(Chooser chooser = nullptr) const;

  // Called after every visible change (title, enabled state).
  std::function<void()> onChange;

 private:
  bool separator_ = false;
  std::string title_;
  std::string action_;
  std::string key_;
  bool enabled_ = true;
  std::function<void()> handler_;
  // Where a running action's chooser is kept: the menu's own once the item is added to one.
  friend class Menu;
  std::shared_ptr<Chooser> current_ = std::make_shared<Chooser>();
};

class Menu {
 public:
  void addItem(std::shared_ptr<MenuItem> item);
  const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }
  // The first item with this action name, or null.
  std::shared_ptr<MenuItem> itemWithAction(const std::string& action) const;
  // While one of its items' actions runs: the chooser it was performed with (empty when none).
  Chooser chooser() const { return *current_; }

  std::function<void()> onChange;

 private:
  std::vector<std::shared_ptr<MenuItem>> items_;
  const std::shared_ptr<Chooser> current_ = std::make_shared<Chooser>();
};

}  // namespace tavrin
