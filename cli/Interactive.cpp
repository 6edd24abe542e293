/*
 * Runs a terminal session over one connection to the host, with a single poll loop that feeds host
 * lines to handle() and typed lines to input(). Typed lines go to the current alert if there is
 * one, otherwise to the menu. Alerts are taken one at a time from a queue, each passing through
 * its checkbox, its field and then its buttons. Before the buttons are drawn after a checkbox or
 * field answer, the session asks for the menu and waits for a Menu to arrive.
 */
#include "Interactive.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/CommandChannel.h"

namespace tavrin {

using namespace CommandChannel;

namespace {

class Session {
 public:
  explicit Session(Client& host) : host_(host) {}
  int run();

 private:
  enum class Step { checkbox, field, buttons };
  void handle(const std::string& line);
  void drawMenu();
  void prompt();
  void input(const std::string& line);
  void chooseItem(const std::string& line);
  void beginAlert();
  void answerStep(const std::string& line);
  void showButtons();
  std::string status() const { return menu_.status; }

  Client& host_;
  Menu menu_;
  // The status and visibility last printed, kept apart from menu_ so that a Menu changing neither
  // prints nothing.
  std::string shownStatus_;
  bool shownVisible_ = true;
  bool haveMenu_ = false;
  std::map<uint64_t, Alert> alerts_;
  std::deque<uint64_t> queue_;  // alerts waiting, in order shown
  // The alert being answered. Its id has left queue_, but its content stays in alerts_ until it is
  // answered or closed.
  std::optional<uint64_t> current_;
  Step step_ = Step::buttons;
  // Set once a checkbox or field answer and a menu request have been sent; the next Menu clears it
  // and draws the buttons.
  bool waitingForBarrier_ = false;
  // Copies made by drawMenu(), so a typed number still means the item on screen after menu_ has
  // been replaced.
  std::vector<MenuEntry> choices_;  // the numbered menu items
};

void out(const std::string& s) {
  std::fputs(s.c_str(), stdout);
  std::fflush(stdout);
}

// Each line of text behind the box's left edge.
std::string boxed(const std::string& text) {
  std::string s;
  if (text.empty()) return s;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    s += "│ " + text.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return s;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

int Session::run() {
  host_.sendLine(watchLine);
  bool stdinOpen = true;
  std::string pending;
  for (;;) {
    while (auto line = host_.bufferedLine()) handle(*line);
    // Lines the client has already buffered are drained before this, since poll reports only the
    // socket and would sleep on them.
    pollfd fds[2] = {{host_.fd(), POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Any event counts, a hangup included; a last line is handled before the closed check ends the
    // session.
    if (fds[0].revents) {
      auto line = host_.readLine(0);
      if (line) handle(*line);
      if (host_.closed()) {
        out("\nTavrin Host has quit.\n");
        return 0;
      }
    }
    if (fds[1].revents) {
      char buf[1024];
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) {
        stdinOpen = false;
        out("\n");
        return 0;  // Ctrl-D: leave the host running
      }
      // One read may hold several lines or part of one: "1\n2" passes on "1" and keeps "2" until
      // its newline comes.
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        input(line);
      }
    }
  }
}

void Session::handle(const std::string& line) {
  auto parsed = parseHostLine(line);
  if (!parsed) return;
  if (auto* menu = std::get_if<Menu>(&*parsed)) {
    menu_ = std::move(*menu);
    // This Menu only ends the wait. A status change it carries isn't printed now, but shownStatus_
    // stays old, so a later Menu still shows it.
    if (waitingForBarrier_) {
      waitingForBarrier_ = false;
      showButtons();
      return;
    }
    if (!haveMenu_) {
      haveMenu_ = true;
      drawMenu();
      prompt();
    } else if (status() != shownStatus_ || menu_.visible != shownVisible_) {
      shownStatus_ = status();
      shownVisible_ = menu_.visible;
      out("\r\033[K● " + shownStatus_ +
          (shownVisible_ ? "" : "   (hidden in the menu bar while Tavrin runs)") + "\n");
      prompt();
    }
  } else if (auto* alert = std::get_if<Alert>(&*parsed)) {
    uint64_t id = alert->id;
    // An alert sent again replaces the stored copy without being queued twice; showButtons() and
    // answerStep() then read the new button states.
    bool known = alerts_.count(id) > 0;
    alerts_[id] = std::move(*alert);
    if (!known) {
      queue_.push_back(id);
      if (!current_) beginAlert();
    }
  } else if (auto* notice = std::get_if<Notice>(&*parsed)) {
    // What the host could not show here for an item chosen in this session.
    out("\r\033[K┌ " + notice->message + "\n" + boxed(notice->text) + "└\n");
    if (current_)
      out("(an alert is waiting for an answer above)\n");
    else
      prompt();
  } else if (auto* closed = std::get_if<Closed>(&*parsed)) {
    uint64_t id = closed->id;
    // The id may be waiting or current, so it is dropped from both the map and the queue. For an
    // alert answered here, current_ no longer matches and nothing is printed.
    alerts_.erase(id);
    std::erase(queue_, id);
    if (current_ == id) {
      current_.reset();
      waitingForBarrier_ = false;
      out("\n(the alert was answered elsewhere)\n");
      if (!queue_.empty())
        beginAlert();
      else
        prompt();
    }
  }
}

void Session::drawMenu() {
  shownStatus_ = status();
  shownVisible_ = menu_.visible;
  choices_.clear();
  std::string s = "\nTavrin Host\n";
  const auto& items = menu_.items;
  if (items.empty()) s += "  (no menu yet)\n";
  bool first = true;
  for (auto& it : items) {
    // The first item serves as the heading: it gets no number and is never a choice.
    if (first) {
      first = false;
      s += "● " + it.title;
      if (!menu_.visible) s += "   (hidden in the menu bar while Tavrin runs)";
      s += "\n";
      continue;
    }
    if (it.separator) {
      s += "  ─────\n";
      continue;
    }
    if (!it.enabled) {
      s += "     " + it.title + "\n";
      continue;
    }
    // Only enabled items are stored, so numbers skip the rest: with A enabled, B disabled and C
    // enabled, C is number 2 and choices_[1]. Disabled items can't be reached by key either.
    choices_.push_back(it);
    const std::string& key = it.key;
    char num[16];
    std::snprintf(num, sizeof num, "  %zu  ", choices_.size());
    s += num + it.title;
    if (!key.empty()) s += "   [" + key + "]";
    s += "\n";
  }
  s += "Type a number or a key, Return to show the menu again, Ctrl-D to leave (the host keeps running).\n";
  out(s);
}

void Session::prompt() {
  if (current_) return;
  out("> ");
}

void Session::input(const std::string& line) {
  if (current_) {
    answerStep(line);
    return;
  }
  chooseItem(trim(line));
}

void Session::chooseItem(const std::string& text) {
  if (text.empty()) {
    drawMenu();
    prompt();
    return;
  }
  const MenuEntry* chosen = nullptr;
  char* end = nullptr;
  long n = std::strtol(text.c_str(), &end, 10);
  // The whole text must be a number in range: "2x" leaves end at the x and fails, and an
  // overflowing number becomes too large to match. A valid number wins over an equal key.
  if (end && *end == '\0' && n >= 1 && static_cast<size_t>(n) <= choices_.size()) chosen = &choices_[n - 1];
  for (auto& c : choices_)
    if (!chosen && c.key == text) chosen = &c;
  if (!chosen) {
    out("No such item. Return shows the menu.\n");
    prompt();
    return;
  }
  out("→ " + chosen->title + "\n");
  if (auto line = runLine(chosen->action)) host_.sendLine(*line);
  prompt();
}

// Needs current_ to be empty or finished, as it is overwritten. Queued ids are always in alerts_,
// because handle() stores before queueing and erases from both.
void Session::beginAlert() {
  if (queue_.empty()) return;
  current_ = queue_.front();
  queue_.pop_front();
  const Alert& a = alerts_[*current_];
  out("\n┌ " + a.message + "\n" + boxed(a.text));
  if (a.checkbox) {
    step_ = Step::checkbox;
    out("│ [ ] " + a.checkbox->title + "? (y/N) ");
  } else if (a.field) {
    step_ = Step::field;
    out("│ " + a.field->placeholder + ": ");
  } else {
    showButtons();
  }
}

void Session::showButtons() {
  if (!current_) return;
  step_ = Step::buttons;
  const Alert& a = alerts_[*current_];
  std::string s = "│";
  // Both are button indexes, negative when there is none; one button can carry both labels.
  const int onReturn = returnButton(a), onEscape = escapeButton(a);
  for (size_t i = 0; i < a.buttons.size(); ++i) {
    const auto& b = a.buttons[i];
    s += "  " + std::to_string(i + 1) + ") " + b.title;
    std::string keys;
    if (static_cast<int>(i) == onReturn) keys = "Return";
    if (static_cast<int>(i) == onEscape) keys += keys.empty() ? "Escape" : ", Escape";
    if (!keys.empty()) s += " [" + keys + "]";
    if (!b.enabled) s += " (disabled)";
  }
  s += "\n└ Choose a button (Return: the default, Escape: cancel): ";
  out(s);
}

void Session::answerStep(const std::string& raw) {
  uint64_t id = *current_;
  const Alert& a = alerts_[id];
  std::string line = trim(raw);
  // Input comes in whole lines, so an Escape counts once Return ends the line. It is looked for in
  // the raw text.
  bool escape = raw.find('\x1b') != std::string::npos;
  switch (step_) {
    case Step::checkbox: {
      // Anything but these three answers, an empty line included, means off.
      bool on = !escape && (line == "y" || line == "Y" || line == "yes");
      host_.sendLine(checkLine(id, on));
      if (a.field) {
        step_ = Step::field;
        out("│ " + a.field->placeholder + ": ");
      } else {
        waitingForBarrier_ = true;
        host_.sendLine(menuLine);
      }
      return;
    }
    case Step::field:
      // Typed as is: the host decides which buttons that enables.
      if (auto field = fieldLine(id, escape ? "" : raw)) host_.sendLine(*field);
      // The request follows the field text, and the buttons are drawn from whatever copy of the
      // alert is stored when a Menu arrives.
      waitingForBarrier_ = true;
      host_.sendLine(menuLine);
      return;
    case Step::buttons: {
      const auto& buttons = a.buttons;
      if (buttons.empty()) {
        out("│ This alert has no buttons; it waits for the host.\n");
        return;
      }
      // Return presses the default button; Escape the cancelling one, never a destructive one.
      int key = escape ? escapeButton(a) : returnButton(a);
      if (key < 0) {
        out("│ Escape has no button here. Type a button's number: ");
        return;
      }
      size_t index = static_cast<size_t>(key);
      if (!escape && !line.empty()) {
        char* end = nullptr;
        long n = std::strtol(line.c_str(), &end, 10);
        if (!end || *end != '\0' || n < 1 || static_cast<size_t>(n) > buttons.size()) {
          out("│ Type a button's number: ");
          return;
        }
        // Shown numbers start at 1, so "2" picks index 1. An empty line keeps the default's index.
        index = static_cast<size_t>(n - 1);
      }
      // Applies to Return and Escape as well as to typed numbers; the alert stays current for
      // another try.
      if (!buttons[index].enabled) {
        out("│ That button is disabled. Choose another: ");
        return;
      }
      // The host gets the button's code, not its index. This must come before the erase, which
      // ends the life of a and buttons.
      host_.sendLine(answerLine(id, buttons[index].code));
      alerts_.erase(id);
      current_.reset();
      out("\n");
      if (!queue_.empty())
        beginAlert();
      else
        prompt();
      return;
    }
  }
}

}  // namespace

int interactive() {
  auto path = socketPath();
  auto connected = path ? Client::connect(*path) : Result<Client>(path.status());
  if (!connected) {
    std::fprintf(stderr, "tavrinctl: Tavrin Host is not running\n");
    return 1;
  }
  // Session keeps only a reference, so the client has to outlive run().
  auto host = std::make_unique<Client>(std::move(*connected));
  return Session(*host).run();
}

}  // namespace tavrin
