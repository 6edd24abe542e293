// The menu model: who chose an item is known to its action, and only to actions of that menu.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/Menu.h"

namespace tavrin {
namespace {

Chooser saying(std::vector<std::string>& heard, const std::string& who) {
  return [&heard, who](const std::string& message, const std::string&) {
    heard.push_back(who + ": " + message);
  };
}

TEST(MenuChooser, AnActionReachesItsOwnChooserAndNoOtherMenuSeesIt) {
  Menu first, second;
  std::vector<std::string> heard;
  bool bothInside = false, firstAfterInner = false;
  auto inner = std::make_shared<MenuItem>("Inner", "inner", "", [&] {
    bothInside = first.chooser() && second.chooser();
    second.chooser()("inner", "");
  });
  second.addItem(inner);
  auto outer = std::make_shared<MenuItem>("Outer", "outer", "", [&] {
    ASSERT_TRUE(first.chooser());
    EXPECT_FALSE(second.chooser()) << "no action of that menu runs";
    // An action of another menu run from inside this one gets its own chooser.
    inner->perform(saying(heard, "B"));
    firstAfterInner = static_cast<bool>(first.chooser());
    first.chooser()("outer", "");
  });
  first.addItem(outer);

  EXPECT_TRUE(outer->perform(saying(heard, "A")));
  EXPECT_TRUE(bothInside);
  EXPECT_TRUE(firstAfterInner) << "the inner action's end leaves this menu's chooser alone";
  EXPECT_EQ(heard, (std::vector<std::string>{"B: inner", "A: outer"}));
  EXPECT_FALSE(first.chooser()) << "cleared once the action has run";
  EXPECT_FALSE(second.chooser());
}

TEST(MenuChooser, NestedActionsOfOneMenuRestoreTheOuterChooser) {
  Menu menu;
  std::vector<std::string> heard;
  auto inner = std::make_shared<MenuItem>("Inner", "inner", "", [&] { menu.chooser()("inner", ""); });
  auto outer = std::make_shared<MenuItem>("Outer", "outer", "", [&] {
    inner->perform(saying(heard, "B"));
    menu.chooser()("outer", "");
  });
  menu.addItem(inner);
  menu.addItem(outer);
  outer->perform(saying(heard, "A"));
  EXPECT_EQ(heard, (std::vector<std::string>{"B: inner", "A: outer"}));
  // Performed without one (a click that nobody can be answered at): no chooser.
  bool sawNone = false;
  auto plain = std::make_shared<MenuItem>("Plain", "plain", "", [&] { sawNone = !menu.chooser(); });
  menu.addItem(plain);
  plain->perform();
  EXPECT_TRUE(sawNone);
}

}  // namespace
}  // namespace tavrin
