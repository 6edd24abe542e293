#include "Interactive.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/CommandSocket.h"

namespace tavrin {

using nlohmann::json;

namespace {

class Session {
 public:
  explicit Session(CommandClient& host) : host_(host) {}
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
  std::string status() const { return menu_.value("status", std::string()); }

  CommandClient& host_;
  json menu_ = json::object();
  std::string shownStatus_;
  bool shownVisible_ = true;
  bool haveMenu_ = false;
  std::map<long long, json> alerts_;
  std::deque<long long> queue_;  // alerts waiting, in order shown
  std::optional<long long> current_;
  Step step_ = Step::buttons;
  bool waitingForBarrier_ = false;
  std::vector<json> choices_;  // the numbered menu items
};

void out(const std::string& s) {
  std::fputs(s.c_str(), stdout);
  std::fflush(stdout);
}

std::string keyLabel(const std::string& key) {
  if (key.empty()) return "";
  if (key == "\r") return "Return";
  if (key == "\x1b") return "Escape";
  return "Ctrl-" + std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])))) +
         " or " + key;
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
  host_.sendLine("watch");
  bool stdinOpen = true;
  std::string pending;
  for (;;) {
    while (auto line = host_.bufferedLine()) handle(*line);
    pollfd fds[2] = {{host_.fd(), POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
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
  auto sp = line.find(' ');
  std::string verb = line.substr(0, sp);
  std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
  if (verb == "menu") {
    auto j = json::parse(rest, nullptr, false);
    if (!j.is_object()) return;
    menu_ = j;
    if (waitingForBarrier_) {
      waitingForBarrier_ = false;
      showButtons();
      return;
    }
    if (!haveMenu_) {
      haveMenu_ = true;
      drawMenu();
      prompt();
    } else if (status() != shownStatus_ || menu_.value("visible", true) != shownVisible_) {
      shownStatus_ = status();
      shownVisible_ = menu_.value("visible", true);
      out("\r\033[K● " + shownStatus_ +
          (shownVisible_ ? "" : "   (hidden in the menu bar while Tavrin runs)") + "\n");
      prompt();
    }
  } else if (verb == "alert") {
    auto j = json::parse(rest, nullptr, false);
    if (!j.is_object() || !j["id"].is_number_integer()) return;
    long long id = j["id"].get<long long>();
    bool known = alerts_.count(id) > 0;
    alerts_[id] = j;
    if (!known) {
      queue_.push_back(id);
      if (!current_) beginAlert();
    }
  } else if (verb == "notice") {
    // What the host could not show here for an item chosen in this session.
    auto j = json::parse(rest, nullptr, false);
    if (!j.is_object()) return;
    out("\r\033[K┌ " + j.value("message", std::string()) + "\n" + boxed(j.value("text", std::string())) +
        "└\n");
    if (current_)
      out("(an alert is waiting for an answer above)\n");
    else
      prompt();
  } else if (verb == "closed") {
    long long id = std::atoll(rest.c_str());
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
  shownVisible_ = menu_.value("visible", true);
  choices_.clear();
  std::string s = "\nTavrin Host\n";
  auto items = menu_.value("items", json::array());
  if (items.empty()) s += "  (no menu yet)\n";
  bool first = true;
  for (auto& it : items) {
    if (first) {
      first = false;
      s += "● " + it.value("title", std::string());
      if (!menu_.value("visible", true)) s += "   (hidden in the menu bar while Tavrin runs)";
      s += "\n";
      continue;
    }
    if (it.value("separator", false)) {
      s += "  ─────\n";
      continue;
    }
    if (!it.value("enabled", false)) {
      s += "     " + it.value("title", std::string()) + "\n";
      continue;
    }
    choices_.push_back(it);
    std::string key = it.value("key", std::string());
    char num[16];
    std::snprintf(num, sizeof num, "  %zu  ", choices_.size());
    s += num + it.value("title", std::string());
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
  const json* chosen = nullptr;
  char* end = nullptr;
  long n = std::strtol(text.c_str(), &end, 10);
  if (end && *end == '\0' && n >= 1 && static_cast<size_t>(n) <= choices_.size()) chosen = &choices_[n - 1];
  for (auto& c : choices_)
    if (!chosen && c.value("key", std::string()) == text) chosen = &c;
  if (!chosen) {
    out("No such item. Return shows the menu.\n");
    prompt();
    return;
  }
  out("→ " + chosen->value("title", std::string()) + "\n");
  host_.sendLine("run " + chosen->value("action", std::string()));
  prompt();
}

void Session::beginAlert() {
  if (queue_.empty()) return;
  current_ = queue_.front();
  queue_.pop_front();
  const json& a = alerts_[*current_];
  out("\n┌ " + a.value("message", std::string()) + "\n" + boxed(a.value("text", std::string())));
  if (a["checkbox"].is_object()) {
    step_ = Step::checkbox;
    out("│ [ ] " + a["checkbox"].value("title", std::string()) + "? (y/N) ");
  } else if (a["field"].is_object()) {
    step_ = Step::field;
    out("│ " + a["field"].value("placeholder", std::string()) + ": ");
  } else {
    showButtons();
  }
}

void Session::showButtons() {
  if (!current_) return;
  step_ = Step::buttons;
  const json& a = alerts_[*current_];
  std::string s = "│";
  int i = 1;
  for (auto& b : a.value("buttons", json::array())) {
    s += "  " + std::to_string(i++) + ") " + b.value("title", std::string());
    std::string key = keyLabel(b.value("key", std::string()));
    if (i == 2) key = key.empty() ? "Return" : key;
    if (!key.empty() && key.rfind("Ctrl", 0) != 0) s += " [" + key + "]";
    if (!b.value("enabled", true)) s += " (disabled)";
  }
  s += "\n└ Choose a button (Return or Escape: the first): ";
  out(s);
}

void Session::answerStep(const std::string& raw) {
  long long id = *current_;
  const json& a = alerts_[id];
  std::string line = trim(raw);
  bool escape = raw.find('\x1b') != std::string::npos;
  switch (step_) {
    case Step::checkbox: {
      bool on = !escape && (line == "y" || line == "Y" || line == "yes");
      host_.sendLine("check " + std::to_string(id) + " " + (on ? "1" : "0"));
      if (a["field"].is_object()) {
        step_ = Step::field;
        out("│ " + a["field"].value("placeholder", std::string()) + ": ");
      } else {
        waitingForBarrier_ = true;
        host_.sendLine("menu");
      }
      return;
    }
    case Step::field:
      // Typed as is: the host decides which buttons that enables.
      host_.sendLine("field " + std::to_string(id) + " " + (escape ? "" : raw));
      waitingForBarrier_ = true;
      host_.sendLine("menu");
      return;
    case Step::buttons: {
      auto buttons = a.value("buttons", json::array());
      size_t index = 0;
      if (!escape && !line.empty()) {
        char* end = nullptr;
        long n = std::strtol(line.c_str(), &end, 10);
        if (!end || *end != '\0' || n < 1 || static_cast<size_t>(n) > buttons.size()) {
          out("│ Type a button's number: ");
          return;
        }
        index = static_cast<size_t>(n - 1);
      }
      if (!buttons[index].value("enabled", true)) {
        out("│ That button is disabled. Choose another: ");
        return;
      }
      host_.sendLine("answer " + std::to_string(id) + " " +
                     std::to_string(buttons[index].value("code", 1000 + static_cast<int>(index))));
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
  std::unique_ptr<CommandClient> host;
  try {
    host = std::make_unique<CommandClient>(CommandSocket::defaultPath());
  } catch (const std::exception&) {
    std::fprintf(stderr, "tavrinctl: Tavrin Host is not running\n");
    return 1;
  }
  return Session(*host).run();
}

}  // namespace tavrin
