#include "platform/CommandSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/LogSink.h"
#include "platform/RunLoop.h"
#include "platform/StatusItem.h"
#include "platform/Xdg.h"

namespace tavrin {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t maxQueued = 1 << 20;  // a client that stops reading is dropped past this

sockaddr_un addressOf(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) throw std::system_error(ENAMETOOLONG, std::generic_category(), s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// "<verb> <rest>" split at the first space.
std::pair<std::string, std::string> splitWord(const std::string& line) {
  auto sp = line.find(' ');
  if (sp == std::string::npos) return {line, ""};
  return {line.substr(0, sp), line.substr(sp + 1)};
}

std::optional<long long> number(const std::string& s) {
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoll(s);
}

std::shared_ptr<Alert> openAlert(const Alerts& alerts, std::optional<uint64_t> id) {
  if (!id) return nullptr;
  for (auto& a : alerts.shown())
    if (a->id() == *id) return a;
  return nullptr;
}

// Invalid UTF-8 from the model would make the serializer throw: replace it instead.
std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::vector<std::string> CommandLineReader::feed(const char* data, size_t size) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < size; ++i) {
    char ch = data[i];
    if (ch == '\n') {
      if (!discarding_) {
        std::string line = std::move(in_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
      }
      in_.clear();
      discarding_ = false;
    } else if (!discarding_) {
      if (in_.size() >= maxLine_) {
        in_.clear();
        discarding_ = true;
      } else {
        in_.push_back(ch);
      }
    }
  }
  return lines;
}

CommandRequest CommandRequest::parse(const std::string& line) {
  using Verb = CommandRequest::Verb;
  CommandRequest r;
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
      if (auto code = number(value); code && *code < 100000) r.button = static_cast<int>(*code);
    }
  }
  return r;
}

std::optional<uint64_t> CommandRequest::alertId() const {
  auto id = number(alert);
  if (!id) return std::nullopt;
  return static_cast<uint64_t>(*id);
}

fs::path CommandSocket::defaultPath() {
  return Xdg::runtimeDir() / "org.quorvantheon.tavrin.mvp.host.command";
}

std::shared_ptr<CommandSocket> CommandSocket::start(const Context& context, const fs::path& path,
                                                    std::function<void(const std::string&)> onPost) {
  return start(context, path, std::move(onPost), ::geteuid());
}

std::shared_ptr<CommandSocket> CommandSocket::start(const Context& context, const fs::path& path,
                                                    std::function<void(const std::string&)> onPost,
                                                    uid_t allowedUser) {
  std::shared_ptr<CommandSocket> s(new CommandSocket());
  s->loop_ = context.loop;
  s->alerts_ = context.alerts;
  s->statusBar_ = context.statusBar;
  s->path_ = path;
  s->onPost_ = std::move(onPost);
  s->allowedUser_ = allowedUser;

  // Bound under a private name and set to 0600 before it takes its real name, so the
  // socket is never reachable with wider permissions.
  fs::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid());
  sockaddr_un tmpAddr = addressOf(tmp);
  addressOf(path);
  s->listenFd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s->listenFd_) fail("socket");
  ::unlink(tmp.c_str());
  if (::bind(s->listenFd_.get(), reinterpret_cast<sockaddr*>(&tmpAddr), sizeof tmpAddr) != 0)
    fail(tmp.string());
  if (::chmod(tmp.c_str(), 0600) != 0 || ::listen(s->listenFd_.get(), 16) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    fail(tmp.string());
  }
  // A socket file left by a host that ended without cleaning up is replaced.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    fail(path.string());
  }
  struct stat st = {};
  if (::stat(path.c_str(), &st) == 0) s->inode_ = st.st_ino;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe");
  s->wakeRead_.reset(wake[0]);
  s->wakeWrite_.reset(wake[1]);

  std::weak_ptr<CommandSocket> weak = s;
  s->observerToken_ = s->statusBar_->addObserver([weak] {
    if (auto self = weak.lock()) self->menuChanged();
  });
  s->alerts_->setPresenter(s);
  s->thread_ = std::thread([raw = s.get()] { raw->ioLoop(); });
  return s;
}

CommandSocket::~CommandSocket() {
  stop();
}

void CommandSocket::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  if (observerToken_) statusBar_->removeObserver(observerToken_);
  observerToken_ = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  clients_.clear();
  if (listenFd_) {
    // Only our own socket file: a newer host may have replaced it.
    struct stat onDisk = {};
    if (::stat(path_.c_str(), &onDisk) == 0 && S_ISSOCK(onDisk.st_mode) && onDisk.st_ino == inode_)
      ::unlink(path_.c_str());
    listenFd_.reset();
  }
  wakeRead_.reset();
  wakeWrite_.reset();
}

void CommandSocket::wake() {
  if (wakeWrite_) {
    char c = 1;
    (void)!::write(wakeWrite_.get(), &c, 1);
  }
}

void CommandSocket::ioLoop() {
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<int> ids;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      fds.push_back({wakeRead_.get(), POLLIN, 0});
      fds.push_back({listenFd_.get(), POLLIN, 0});
      for (auto& [id, c] : clients_) {
        fds.push_back({c.fd.get(), static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        ids.push_back(id);
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      LogSink::write("command socket: poll failed: " + std::string(std::strerror(errno)));
      return;
    }
    if (fds[0].revents) {
      char buf[64];
      while (::read(wakeRead_.get(), buf, sizeof buf) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) acceptClient();
    std::vector<int> gone;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t i = 0; i < ids.size(); ++i) {
        auto it = clients_.find(ids[i]);
        if (it == clients_.end()) continue;
        Client& c = it->second;
        short rev = fds[i + 2].revents;
        bool alive = true;
        if (rev & POLLOUT) {
          ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0)
            c.out.erase(0, static_cast<size_t>(n));
          else if (n < 0 && errno != EAGAIN && errno != EINTR)
            alive = false;
        }
        if (alive && (rev & (POLLIN | POLLHUP | POLLERR))) alive = readClient(ids[i], c);
        if (!alive) {
          clients_.erase(it);
          gone.push_back(ids[i]);
        }
      }
    }
    for (int id : gone) {
      std::weak_ptr<CommandSocket> weak = weak_from_this();
      loop_->post([weak, id] {
        if (auto self = weak.lock()) self->clientGone(id);
      });
    }
  }
}

void CommandSocket::acceptClient() {
  for (;;) {
    UniqueFd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
        cred.uid != allowedUser_) {
      fd.reset();
      std::lock_guard<std::mutex> lock(mutex_);
      if (refusedUsers_.insert(cred.uid).second)
        LogSink::write("command socket: refused a connection from user " + std::to_string(cred.uid) +
                       ", who is not this host's user");
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (clients_.size() >= maxClients) continue;
    clients_[nextClient_++] = Client{std::move(fd), CommandLineReader(maxLine), {}};
  }
}

// Caller holds mutex_. False when the client has gone.
bool CommandSocket::readClient(int id, Client& c) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    for (auto& line : c.in.feed(buf, static_cast<size_t>(n))) {
      std::weak_ptr<CommandSocket> weak = weak_from_this();
      loop_->post([weak, id, line = std::move(line)] {
        if (auto self = weak.lock()) self->handleLine(id, line);
      });
    }
  }
}

void CommandSocket::send(int id, const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    if (it->second.out.size() + line.size() > maxQueued) {
      // It stopped reading: shut it down; the I/O thread sees the hangup.
      ::shutdown(it->second.fd.get(), SHUT_RDWR);
      return;
    }
    it->second.out += line;
    it->second.out += '\n';
  }
  wake();
}

void CommandSocket::sendToWatchers(const std::string& line) {
  for (int id : watchers_) send(id, line);
}

json CommandSocket::menuJSON() const {
  json j = json::object();
  json items = json::array();
  auto all = statusBar_->items();
  if (!all.empty()) {
    auto& item = all.front();
    j["toolTip"] = item->button()->toolTip();
    j["disabled"] = item->button()->appearsDisabled();
    j["visible"] = item->isVisible();
    j["status"] = "";
    if (auto& menu = item->menu()) {
      for (auto& mi : menu->items()) {
        items.push_back({{"title", mi->title()},
                         {"action", mi->action()},
                         {"key", mi->keyEquivalent()},
                         {"enabled", mi->isEnabled()},
                         {"separator", mi->isSeparator()}});
      }
      if (!menu->items().empty()) j["status"] = menu->items().front()->title();
    }
  }
  j["items"] = items;
  return j;
}

json CommandSocket::alertJSON(const Alert& a) {
  json buttons = json::array();
  int code = Alert::firstButtonReturn;
  for (auto& b : a.buttons())
    buttons.push_back({{"code", code++},
                       {"title", b.title},
                       {"key", b.keyEquivalent},
                       {"destructive", b.destructive},
                       {"enabled", b.enabled}});
  json j = {{"id", a.id()},
            {"style", Alert::styleName(a.style())},
            {"message", a.messageText()},
            {"text", a.informativeText()},
            {"buttons", buttons},
            {"checkbox", nullptr},
            {"field", nullptr}};
  if (a.checkbox()) j["checkbox"] = {{"title", a.checkbox()->title}, {"on", a.checkbox()->on}};
  if (a.textField())
    j["field"] = {{"placeholder", a.textField()->placeholder}, {"text", a.textField()->text}};
  return j;
}

void CommandSocket::handleLine(int id, const std::string& line) {
  using Verb = CommandRequest::Verb;
  const CommandRequest r = CommandRequest::parse(line);
  switch (r.verb) {
    case Verb::ignored:
      return;
    case Verb::post:
      if (onPost_) onPost_(r.text);
      return;
    case Verb::menu:
      send(id, "menu " + dump(menuJSON()));
      return;
    case Verb::watch:
      watchers_.insert(id);
      send(id, "menu " + dump(menuJSON()));
      for (auto& a : alerts_->shown()) send(id, "alert " + dump(alertJSON(*a)));
      return;
    case Verb::run: {
      auto items = statusBar_->items();
      if (items.empty() || !items.front()->menu()) return;
      auto mi = items.front()->menu()->itemWithAction(r.text);
      if (!mi) return;
      std::weak_ptr<CommandSocket> weak = weak_from_this();
      mi->perform([weak, id](const std::string& message, const std::string& text) {
        if (auto self = weak.lock()) self->send(id, "notice " + dump({{"message", message}, {"text", text}}));
      });
      return;
    }
    case Verb::check:
    case Verb::field:
    case Verb::answer: {
      auto alert = openAlert(*alerts_, r.alertId());
      if (!alert) return;
      if (r.verb == Verb::field)
        alert->setFieldText(r.text);
      else if (r.verb == Verb::check && r.on)
        alert->setCheckboxOn(*r.on);
      else if (r.verb == Verb::answer && r.button)
        alert->respond(*r.button);
      return;
    }
  }
}

void CommandSocket::clientGone(int id) {
  if (!watchers_.erase(id) || !watchers_.empty()) return;
  // The last person looking went away: nobody can answer what is still open.
  for (auto& a : alerts_->shown()) a->answerUnattended();
}

void CommandSocket::menuChanged() {
  if (watchers_.empty()) return;
  sendToWatchers("menu " + dump(menuJSON()));
}

void CommandSocket::alertShown(const std::shared_ptr<Alert>& alert) {
  sendToWatchers("alert " + dump(alertJSON(*alert)));
}
void CommandSocket::alertChanged(const std::shared_ptr<Alert>& alert) {
  sendToWatchers("alert " + dump(alertJSON(*alert)));
}
void CommandSocket::alertClosed(const std::shared_ptr<Alert>& alert) {
  sendToWatchers("closed " + std::to_string(alert->id()));
}

CommandClient::CommandClient(const fs::path& path) {
  sockaddr_un addr = addressOf(path);
  fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd_) fail("socket");
  if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail(path.string());
}

CommandClient::~CommandClient() = default;

bool CommandClient::sendLine(const std::string& line) {
  return writeAll(fd_.get(), line + "\n");
}

std::optional<std::string> CommandClient::bufferedLine() {
  auto nl = buffer_.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string line = buffer_.substr(0, nl);
  buffer_.erase(0, nl + 1);
  return line;
}

std::optional<std::string> CommandClient::readLine(double timeout) {
  for (;;) {
    if (auto line = bufferedLine()) return line;
    if (closed_) return std::nullopt;
    pollfd p{fd_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, timeout < 0 ? -1 : static_cast<int>(timeout * 1000));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[8192];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;
      continue;
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace tavrin
