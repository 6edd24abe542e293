/*
 * Keeps every alert it is shown together with the callback that ends it, and lets a test act as
 * the person at the screen. An alert counts as open while its callback is unused; clicking a title
 * ends in a press, which uses the callback up and hands it the button's code. Keys go to the
 * registered monitors first to last until one takes them. The top alert is the last one shown,
 * even after it was answered, so tests can still read its texts.
 */
#pragma once
// Shows the reset's alerts to a test: it answers them, clicks, types and presses keys.
#include <gtest/gtest.h>

#include <map>

#include "reset/ResetAlert.h"

namespace tavrin::test {

class FakeAlertPresenter : public ResetAlertPresenter {
 public:
  struct Shown {
    std::shared_ptr<ResetAlert> alert;
    std::optional<std::string> window;
    std::function<void(int)> done;
  };

  void show(std::shared_ptr<ResetAlert> alert, const std::optional<std::string>& window,
            std::function<void(int)> done) override {
    shown.push_back({std::move(alert), window, std::move(done)});
  }
  void press(const std::shared_ptr<ResetAlert>& alert, size_t index) override {
    for (auto& s : shown)
      if (s.alert == alert && s.done && index < alert->buttons.size() && alert->buttons[index]->enabled) {
        // The callback is taken out and cleared before it runs. It may show the next alert, which
        // can move the vector's elements and leave s dangling, and clearing it makes a second
        // press do nothing.
        auto done = std::move(s.done);
        s.done = nullptr;
        done(firstButtonReturn + static_cast<int>(index));
        return;
      }
  }
  int addKeyMonitor(std::function<bool(int, const std::shared_ptr<ResetAlert>&)> handler) override {
    monitors[++lastToken] = std::move(handler);
    return lastToken;
  }
  void removeKeyMonitor(int token) override { monitors.erase(token); }

  std::shared_ptr<ResetAlert> top() const { return shown.empty() ? nullptr : shown.back().alert; }
  bool open() const { return !shown.empty() && shown.back().done != nullptr; }
  // A key-down in the alert on top; true when a monitor swallowed it.
  bool key(int code) {
    // A handler may remove its own monitor while it runs, so the loop goes over a copy.
    auto copy = monitors;
    for (auto& [token, m] : copy)
      if (m(code, top())) return true;
    return false;
  }
  void click(const std::string& title) {
    auto a = top();
    for (size_t i = 0; i < a->buttons.size(); ++i)
      if (a->buttons[i]->title == title) return press(a, i);
    ADD_FAILURE() << "no button " << title;
  }
  void type(const std::string& text) {
    // Typing replaces the whole text, then reports the change by hand, as setting the text alone
    // tells nobody.
    top()->field->text = text;
    top()->field->textDidChange();
  }

  std::vector<Shown> shown;
  std::map<int, std::function<bool(int, const std::shared_ptr<ResetAlert>&)>> monitors;
  int lastToken = 0;
};

}  // namespace tavrin::test
