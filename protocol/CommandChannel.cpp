#include "protocol/CommandChannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "protocol/HybridVsock.h"
#include "protocol/RuntimeFolder.h"

namespace tavrin::CommandChannel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// "<verb> <rest>" split at the first space.
std::pair<std::string, std::string> splitWord(const std::string& line) {
  // Only the first space splits, so later ones stay in the rest: "field 7 a b" gives "field" and
  // "7 a b".
  auto sp = line.find(' ');
  if (sp == std::string::npos) return {line, ""};
  return {line.substr(0, sp), line.substr(sp + 1)};
}

std::optional<long long> number(const std::string& s) {
  // Eighteen digits always fit a long long, so stoll cannot throw. Signs, spaces and an empty
  // string are refused too.
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoll(s);
}

bool oneLine(const std::string& s) {
  return s.find_first_of("\r\n") == std::string::npos;
}

// Invalid UTF-8 would make the serializer throw: replace it instead.
std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

json toJSON(const Menu& m) {
  json j = json::object();
  json items = json::array();
  for (auto& i : m.items)
    items.push_back({{"title", i.title},
                     {"action", i.action},
                     {"key", i.key},
                     {"enabled", i.enabled},
                     {"separator", i.separator}});
  j["items"] = items;
  // Without an item only "items" goes out. menuFrom takes the absence of both "status" and
  // "visible" as hasItem = false, so these keys must stay out here.
  if (!m.hasItem) return j;
  j["status"] = m.status;
  j["toolTip"] = m.toolTip;
  j["disabled"] = m.disabled;
  j["visible"] = m.visible;
  j["image"] = nullptr;
  if (m.image)
    j["image"] = {{"path", m.image->path},
                  {"template", m.image->isTemplate},
                  {"width", m.image->width},
                  {"height", m.image->height}};
  return j;
}

json toJSON(const Alert& a) {
  json buttons = json::array();
  for (auto& b : a.buttons)
    buttons.push_back({{"code", b.code},
                       {"title", b.title},
                       {"key", b.key},
                       {"destructive", b.destructive},
                       {"enabled", b.enabled}});
  // The null placeholders keep both keys present in the message; alertFrom accepts only objects
  // there, so null reads back as absent.
  json j = {{"id", a.id},         {"style", a.style},    {"message", a.message}, {"text", a.text},
            {"buttons", buttons}, {"checkbox", nullptr}, {"field", nullptr}};
  if (a.checkbox) j["checkbox"] = {{"title", a.checkbox->title}, {"on", a.checkbox->on}};
  if (a.field) j["field"] = {{"placeholder", a.field->placeholder}, {"text", a.field->text}};
  return j;
}

// Reading is tolerant of what is missing or of another type: the default stands in.
std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool flag(const json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}
double real(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0;
}

Menu menuFrom(const json& j) {
  Menu m;
  m.hasItem = j.contains("status") || j.contains("visible");
  m.status = text(j, "status");
  m.toolTip = text(j, "toolTip");
  m.disabled = flag(j, "disabled", false);
  m.visible = flag(j, "visible", true);
  if (auto it = j.find("image"); it != j.end() && it->is_object())
    m.image =
        MenuImage{text(*it, "path"), flag(*it, "template", false), real(*it, "width"), real(*it, "height")};
  if (auto it = j.find("items"); it != j.end() && it->is_array())
    for (auto& i : *it) {
      // A malformed entry is skipped alone; the rest of the menu is kept.
      if (!i.is_object()) continue;
      m.items.push_back({text(i, "title"), text(i, "action"), text(i, "key"), flag(i, "enabled", false),
                         flag(i, "separator", false)});
    }
  return m;
}

std::optional<uint64_t> idOf(const json& j) {
  auto it = j.find("id");
  // The JSON parser stores non-negative integers as unsigned, so this refuses negative, fractional
  // and quoted ids. An alert without a usable id is dropped by alertFrom, since no answer could
  // name it.
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

std::optional<Alert> alertFrom(const json& j) {
  auto id = idOf(j);
  if (!id) return std::nullopt;
  Alert a;
  a.id = *id;
  a.style = text(j, "style");
  a.message = text(j, "message");
  a.text = text(j, "text");
  // The code given to the next button that carries no valid one. It follows the previous button:
  // codes missing, 1005, missing become 1000, 1005, 1006.
  int code = 1000;
  if (auto it = j.find("buttons"); it != j.end() && it->is_array())
    for (auto& b : *it) {
      if (!b.is_object()) continue;
      AlertButton button;
      auto c = b.find("code");
      const bool valid =
          c != b.end() && c->is_number_integer() && c->get<long long>() >= 0 && c->get<long long>() < 100000;
      button.code = valid ? static_cast<int>(c->get<long long>()) : code;
      code = button.code + 1;
      button.title = text(b, "title");
      button.key = text(b, "key");
      button.destructive = flag(b, "destructive", false);
      button.enabled = flag(b, "enabled", true);
      a.buttons.push_back(std::move(button));
    }
  if (auto it = j.find("checkbox"); it != j.end() && it->is_object())
    a.checkbox = AlertCheckbox{text(*it, "title"), flag(*it, "on", false)};
  if (auto it = j.find("field"); it != j.end() && it->is_object())
    a.field = AlertField{text(*it, "placeholder"), text(*it, "text")};
  return a;
}

}  // namespace

Result<fs::path> socketPath() {
  auto runtime = runtimeFolder();
  if (!runtime) return runtime.status();
  return socketPathIn(*runtime);
}

fs::path socketPathIn(const fs::path& runtime) {
  return runtime / "org.quorvantheon.tavrin.mvp.host.command";
}

// An unfinished line stays in in_ between calls, so the input may be cut anywhere: "me" and then
// "nu\r\npo" returns "menu" from the second call and keeps "po".
std::vector<std::string> LineReader::feed(const char* data, size_t size) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < size; ++i) {
    char ch = data[i];
    if (ch == '\n') {
      if (!discarding_) {
        std::string line = std::move(in_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
      }
      // Needed even after the move above, which leaves the string in an unspecified state.
      in_.clear();
      discarding_ = false;
    } else if (!discarding_) {
      // The limit counts a "\r" but not the "\n". With a limit of 4, "abcd\n" passes, while the
      // "e" of "abcde\n" starts discarding. The count goes up once per line, at that moment and
      // not at its end.
      if (in_.size() >= maxLine_) {
        in_.clear();
        // Asks for the memory back, as the buffer may have grown to the full limit.
        in_.shrink_to_fit();
        discarding_ = true;
        ++discarded_;
      } else {
        in_.push_back(ch);
      }
    }
  }
  return lines;
}

// An unknown verb, or text after "menu" or "watch", leaves the verb at ignored. A bad value after
// "check" or "answer" does not: the verb is set while `on` or `button` stays empty, so the caller
// must test those before acting. The alert id is likewise kept as written and checked only in
// alertId().
Request Request::parse(const std::string& line) {
  Request r;
  auto [verb, rest] = splitWord(line);
  if (verb == "post") {
    r.verb = Verb::post;
    r.text = rest;
  } else if (verb == "menu" && rest.empty()) {
    r.verb = Verb::menu;
  } else if (verb == "watch" && rest.empty()) {
    r.verb = Verb::watch;
  } else if (verb == "run") {
    r.verb = Verb::run;
    r.text = rest;
  } else if (verb == "check" || verb == "field" || verb == "answer") {
    // A second split takes the id off: "field 7 hello world" gives alert "7" and text "hello
    // world".
    auto [idText, value] = splitWord(rest);
    r.alert = idText;
    if (verb == "field") {
      r.verb = Verb::field;
      r.text = value;
    } else if (verb == "check") {
      r.verb = Verb::check;
      if (value == "0" || value == "1") r.on = value == "1";
    } else {
      r.verb = Verb::answer;
      // The bound is tested before the cast, so the code fits an int.
      if (auto code = number(value); code && *code < 100000) r.button = static_cast<int>(*code);
    }
  }
  return r;
}

std::optional<uint64_t> Request::alertId() const {
  auto id = number(alert);
  if (!id) return std::nullopt;
  return static_cast<uint64_t>(*id);
}

namespace {
Status lineBreak() {
  return Status::error("a text with a line break cannot be sent", EINVAL);
}
}  // namespace

Result<std::string> postLine(const std::string& word) {
  if (!oneLine(word)) return lineBreak();
  return "post " + word;
}
Result<std::string> runLine(const std::string& action) {
  if (!oneLine(action)) return lineBreak();
  return "run " + action;
}
std::string checkLine(uint64_t alert, bool on) {
  return "check " + std::to_string(alert) + (on ? " 1" : " 0");
}
Result<std::string> fieldLine(uint64_t alert, const std::string& text) {
  if (!oneLine(text)) return lineBreak();
  return "field " + std::to_string(alert) + " " + text;
}
std::string answerLine(uint64_t alert, int code) {
  return "answer " + std::to_string(alert) + " " + std::to_string(code);
}

// The result is an index into alert.buttons, not a button code; answerLine needs the code found at
// that index.
int returnButton(const Alert& alert) {
  if (alert.buttons.empty()) return -1;
  for (size_t i = 0; i < alert.buttons.size(); ++i)
    if (alert.buttons[i].key == "\r") return static_cast<int>(i);
  return 0;
}

// Returns an index, like returnButton. Each rule scans the whole list before the next is tried, so
// an Escape key on the last button wins over a "Cancel" title on the first. With a destructive
// "Delete" and a plain "Keep", neither having that key, the result is 1.
int escapeButton(const Alert& alert) {
  const auto& b = alert.buttons;
  for (size_t i = 0; i < b.size(); ++i)
    if (b[i].key == "\x1b") return static_cast<int>(i);
  for (size_t i = 0; i < b.size(); ++i)
    if (b[i].title == "Cancel") return static_cast<int>(i);
  if (b.size() == 1) return 0;
  for (size_t i = 0; i < b.size(); ++i)
    if (!b[i].destructive) return static_cast<int>(i);
  return -1;
}

std::string encode(const HostMessage& message) {
  struct Encoder {
    std::string operator()(const Menu& m) const { return "menu " + dump(toJSON(m)); }
    std::string operator()(const Alert& a) const { return "alert " + dump(toJSON(a)); }
    std::string operator()(const Closed& c) const { return "closed " + std::to_string(c.id); }
    std::string operator()(const Notice& n) const {
      return "notice " + dump({{"message", n.message}, {"text", n.text}});
    }
    std::string operator()(const Posted& p) const { return "posted " + p.word; }
  };
  return std::visit(Encoder{}, message);
}

Result<HostMessage> parseHostLine(const std::string& line) {
  auto [verb, rest] = splitWord(line);
  if (verb == "closed") {
    auto id = number(rest);
    if (!id) return Status::error("a closed line without an alert number");
    return HostMessage(Closed{static_cast<uint64_t>(*id)});
  }
  if (verb == "posted") return HostMessage(Posted{rest});
  if (verb != "menu" && verb != "alert" && verb != "notice")
    return Status::error("an unknown line \"" + verb.substr(0, 40) + "\"");
  json j = json::parse(rest, nullptr, false);
  if (!j.is_object()) return Status::error("a " + verb + " line whose JSON is not an object");
  if (verb == "menu") return HostMessage(menuFrom(j));
  if (verb == "notice") return HostMessage(Notice{text(j, "message"), text(j, "text")});
  if (auto a = alertFrom(j)) return HostMessage(std::move(*a));
  return Status::error("an alert line without an id");
}

Result<Client> Client::connect(const fs::path& path) {
  auto connected = HybridVsock::connectUnix(path);
  if (!connected) return Status::error(path.string() + ": " + connected.message(), connected.status().code());
  return Client(std::move(*connected));
}

bool Client::sendLine(const std::string& line) {
  std::string data = line + "\n";
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> Client::bufferedLine() {
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

bool Client::readAvailable() {
  if (closed_) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  for (auto& l : reader_.feed(buf, static_cast<size_t>(n))) lines_.push_back(std::move(l));
  return true;
}

std::optional<std::string> Client::readLine(double timeout) {
  for (;;) {
    if (auto line = bufferedLine()) return line;
    if (closed_) return std::nullopt;
    pollfd p{fd_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, timeout < 0 ? -1 : static_cast<int>(timeout * 1000));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    readAvailable();
  }
}

int Client::peerPid() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return 0;
  return cred.pid;
}

}  // namespace tavrin::CommandChannel
