#pragma once
// A person at the screen: alerts stay open until the test clicks, types or presses a key.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/desktop/Alert.h"

namespace tavrin::test {

class FakeScreen : public AlertPresenter {
 public:
  bool presentsAlerts() const override { return true; }
  void alertShown(const std::shared_ptr<Alert>& alert) override { shown.push_back(alert); }
  void alertChanged(const std::shared_ptr<Alert>&) override { ++changes; }
  void alertClosed(const std::shared_ptr<Alert>&) override { ++closed; }

  // The alert shown last, open or not.
  std::shared_ptr<Alert> top() const { return shown.empty() ? nullptr : shown.back(); }
  bool open() const { return top() && top()->isShown(); }
  // Presses the button with this title in the alert on top; false when it cannot be pressed.
  bool click(const std::string& title) {
    auto a = top();
    if (!a) {
      ADD_FAILURE() << "no alert to click " << title;
      return false;
    }
    for (size_t i = 0; i < a->buttons().size(); ++i)
      if (a->buttons()[i].title == title) return a->respond(Alert::firstButtonReturn + static_cast<int>(i));
    ADD_FAILURE() << "no button " << title;
    return false;
  }
  void type(const std::string& text) { top()->setFieldText(text); }
  void tick(bool on) { top()->setCheckboxOn(on); }
  // A key-down in the alert on top; true when its monitor swallowed it.
  bool key(int code) { return top()->keyDown(code); }
  std::vector<std::string> titles() const {
    std::vector<std::string> t;
    for (auto& b : top()->buttons()) t.push_back(b.title);
    return t;
  }

  std::vector<std::shared_ptr<Alert>> shown;
  int changes = 0;
  int closed = 0;
};

}  // namespace tavrin::test
