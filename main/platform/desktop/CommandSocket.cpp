#include "platform/desktop/CommandSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/LogSink.h"
#include "platform/desktop/StatusItem.h"
#include "platform/dispatch/RunLoop.h"

namespace tavrin {

namespace fs = std::filesystem;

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

std::shared_ptr<Alert> openAlert(const Alerts& alerts, std::optional<uint64_t> id) {
  if (!id) return nullptr;
  for (auto& a : alerts.shown())
    if (a->id() == *id) return a;
  return nullptr;
}

}  // namespace

Result<fs::path> CommandSocket::defaultPath() {
  return CommandChannel::socketPath();
}

Result<std::shared_ptr<CommandSocket>> CommandSocket::start(const Services& context, const fs::path& path,
                                                            std::function<void(const std::string&)> onPost) {
  return start(context, path, std::move(onPost), ::geteuid());
}

Result<std::shared_ptr<CommandSocket>> CommandSocket::start(const Services& context, const fs::path& path,
                                                            std::function<void(const std::string&)> onPost,
                                                            uid_t allowedUser) {
  // What the socket calls throw stays inside: the caller hears of it as a failure.
  try {
    std::shared_ptr<CommandSocket> s(new CommandSocket());
    s->loop_ = context.loop;
    s->log_ = context.log;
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
    s->listenFd_ =
        std::make_shared<UniqueFd>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!*s->listenFd_) fail("socket");
    ::unlink(tmp.c_str());
    if (::bind(s->listenFd_->get(), reinterpret_cast<sockaddr*>(&tmpAddr), sizeof tmpAddr) != 0)
      fail(tmp.string());
    if (::chmod(tmp.c_str(), 0600) != 0 || ::listen(s->listenFd_->get(), 16) != 0) {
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
    std::weak_ptr<CommandSocket> weak = s;
    s->observerToken_ = s->statusBar_->addObserver([weak] {
      if (auto self = weak.lock()) self->menuChanged();
    });
    s->alerts_->setPresenter(s);
    s->listening_ = s->loop_->watch(
        s->listenFd_->get(), WatchMode::repeating,
        [weak] {
          if (auto self = weak.lock()) self->acceptClients();
        },
        s->listenFd_);
    return s;
  } catch (const std::exception& e) {
    return statusFrom(e);
  }
}

CommandSocket::~CommandSocket() {
  stop();
}

void CommandSocket::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (listening_) listening_->cancel();
  if (observerToken_) statusBar_->removeObserver(observerToken_);
  observerToken_ = 0;
  for (auto& [id, c] : clients_) {
    c.reading->cancel();
    if (c.writing) c.writing->cancel();
  }
  for (auto& [id, c] : clients_)
    if (c.deadline) c.deadline->invalidate();
  clients_.clear();
  if (idleBurst_) idleBurst_->invalidate();
  if (listenFd_) {
    // Only our own socket file: a newer host may have replaced it.
    struct stat onDisk = {};
    if (::stat(path_.c_str(), &onDisk) == 0 && S_ISSOCK(onDisk.st_mode) && onDisk.st_ino == inode_)
      ::unlink(path_.c_str());
    listenFd_.reset();
  }
}

void CommandSocket::acceptClients() {
  for (;;) {
    UniqueFd fd(::accept4(listenFd_->get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
        cred.uid != allowedUser_) {
      fd.reset();
      if (refusedUsers_.insert(cred.uid).second)
        LogSink::write(log_, "command socket: refused a connection from user " + std::to_string(cred.uid) +
                                 ", who is not this host's user");
      continue;
    }
    if (clients_.size() >= maxClients && !makeRoom()) continue;
    int id = nextClient_++;
    Client c;
    c.fd = std::make_shared<UniqueFd>(std::move(fd));
    c.lastHeard = loop_->uptime();
    std::weak_ptr<CommandSocket> weak = weak_from_this();
    c.reading = loop_->watch(
        c.fd->get(), WatchMode::repeating,
        [weak, id] {
          if (auto self = weak.lock()) self->readable(id);
        },
        c.fd);
    auto [it, added] = clients_.emplace(id, std::move(c));
    updateDeadline(id, it->second);
  }
}

bool CommandSocket::makeRoom() {
  auto oldest = clients_.end();
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (watchers_.count(it->first)) continue;
    if (oldest == clients_.end() || it->second.lastHeard < oldest->second.lastHeard) oldest = it;
  }
  if (oldest == clients_.end()) {
    if (!refusedFull_)
      LogSink::write(log_, "command socket: " + std::to_string(maxClients) +
                               " clients are attached; a new connection was refused");
    refusedFull_ = true;
    return false;
  }
  closeIdle(oldest->first);
  return true;
}

void CommandSocket::updateDeadline(int id, Client& c) {
  const bool owesLine = !watchers_.count(id) && (!c.spoke || c.in.midLine());
  if (!owesLine) {
    if (c.deadline) c.deadline->invalidate();
    c.deadline.reset();
    return;
  }
  if (c.deadline) return;  // it counts from the first byte it owes
  std::weak_ptr<CommandSocket> weak = weak_from_this();
  c.deadline = loop_->after(idleSeconds, [weak, id] {
    if (auto self = weak.lock()) self->closeIdle(id);
  });
}

void CommandSocket::closeIdle(int id) {
  if (!clients_.count(id)) return;
  drop(id);
  if (idleClosed_++ > 0) return;
  std::weak_ptr<CommandSocket> weak = weak_from_this();
  idleBurst_ = loop_->after(idleBurstSeconds, [weak] {
    auto self = weak.lock();
    if (!self) return;
    const size_t n = self->idleClosed_;
    self->idleClosed_ = 0;
    LogSink::write(self->log_, "command socket: closed " + std::to_string(n) +
                                   (n == 1 ? " connection that" : " connections that") +
                                   " sent no complete line in time");
  });
}

void CommandSocket::readable(int id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  if (!readClient(id, it->second)) drop(id);
}

// False when the client has gone.
bool CommandSocket::readClient(int id, Client& c) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(c.fd->get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      updateDeadline(id, c);
      return errno == EAGAIN || errno == EINTR;
    }
    auto lines = c.in.feed(buf, static_cast<size_t>(n));
    if (!lines.empty()) {
      c.spoke = true;
      c.lastHeard = loop_->uptime();
      // A line completed: what it owes now counts from here.
      if (c.deadline) c.deadline->invalidate();
      c.deadline.reset();
    }
    // Handled as posted work, so a word that stops this socket never runs inside its own read.
    for (auto& line : lines) {
      std::weak_ptr<CommandSocket> weak = weak_from_this();
      loop_->post([weak, id, line = std::move(line)] {
        if (auto self = weak.lock()) self->handleLine(id, line);
      });
    }
  }
}

void CommandSocket::flush(int id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  Client& c = it->second;
  while (!c.out.empty()) {
    ssize_t n = ::send(c.fd->get(), c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.out.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return drop(id);
    if (!c.writing || !c.writing->isActive()) {
      std::weak_ptr<CommandSocket> weak = weak_from_this();
      c.writing = loop_->watch(c.fd->get(), WatchMode::writableOnce, [weak, id] {
        if (auto self = weak.lock()) self->flush(id);
      });
    }
    return;
  }
}

void CommandSocket::drop(int id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  it->second.reading->cancel();
  if (it->second.writing) it->second.writing->cancel();
  if (it->second.deadline) it->second.deadline->invalidate();
  clients_.erase(it);
  // After the lines it sent before it went.
  std::weak_ptr<CommandSocket> weak = weak_from_this();
  loop_->post([weak, id] {
    if (auto self = weak.lock()) self->clientGone(id);
  });
}

void CommandSocket::send(int id, const CommandChannel::HostMessage& message) {
  if (!loop_->isLoopThread()) {
    std::weak_ptr<CommandSocket> weak = weak_from_this();
    loop_->post([weak, id, message] {
      if (auto self = weak.lock()) self->send(id, message);
    });
    return;
  }
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  const std::string line = CommandChannel::encode(message);
  if (it->second.out.size() + line.size() > maxQueued) {
    // It stopped reading: shut it down; its watch sees the hangup.
    ::shutdown(it->second.fd->get(), SHUT_RDWR);
    return;
  }
  it->second.out += line;
  it->second.out += '\n';
  flush(id);
}

void CommandSocket::sendToWatchers(const CommandChannel::HostMessage& message) {
  for (int id : watchers_) send(id, message);
}

CommandChannel::Menu CommandSocket::menu() const {
  CommandChannel::Menu m;
  auto all = statusBar_->items();
  if (all.empty()) return m;
  auto& item = all.front();
  m.hasItem = true;
  m.toolTip = item->button()->toolTip();
  m.disabled = item->button()->appearsDisabled();
  m.visible = item->isVisible();
  if (auto& image = item->button()->image())
    m.image = CommandChannel::MenuImage{image->path, image->isTemplate, image->width, image->height};
  if (auto& menu = item->menu()) {
    for (auto& mi : menu->items())
      m.items.push_back({mi->title(), mi->action(), mi->keyEquivalent(), mi->isEnabled(), mi->isSeparator()});
    if (!m.items.empty()) m.status = m.items.front().title;
  }
  return m;
}

CommandChannel::Alert CommandSocket::alertMessage(const Alert& a) {
  CommandChannel::Alert out;
  out.id = a.id();
  out.style = Alert::styleName(a.style());
  out.message = a.messageText();
  out.text = a.informativeText();
  int code = Alert::firstButtonReturn;
  for (auto& b : a.buttons())
    out.buttons.push_back({code++, b.title, b.keyEquivalent, b.destructive, b.enabled});
  if (a.checkbox()) out.checkbox = CommandChannel::AlertCheckbox{a.checkbox()->title, a.checkbox()->on};
  if (a.textField()) out.field = CommandChannel::AlertField{a.textField()->placeholder, a.textField()->text};
  return out;
}

void CommandSocket::handleLine(int id, const std::string& line) {
  using Verb = CommandChannel::Request::Verb;
  const auto r = CommandChannel::Request::parse(line);
  switch (r.verb) {
    case Verb::ignored:
      return;
    case Verb::post:
      // Said before the word is acted on: the word may end the host.
      send(id, CommandChannel::Posted{r.text});
      if (onPost_) onPost_(r.text);
      return;
    case Verb::menu:
      send(id, menu());
      return;
    case Verb::watch:
      watchers_.insert(id);
      if (auto it = clients_.find(id); it != clients_.end()) updateDeadline(id, it->second);
      send(id, menu());
      for (auto& a : alerts_->shown()) send(id, alertMessage(*a));
      return;
    case Verb::run: {
      auto items = statusBar_->items();
      if (items.empty() || !items.front()->menu()) return;
      auto mi = items.front()->menu()->itemWithAction(r.text);
      if (!mi) return;
      std::weak_ptr<CommandSocket> weak = weak_from_this();
      mi->perform([weak, id](const std::string& message, const std::string& text) {
        if (auto self = weak.lock()) self->send(id, CommandChannel::Notice{message, text});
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
  sendToWatchers(menu());
}

void CommandSocket::alertShown(const std::shared_ptr<Alert>& alert) {
  sendToWatchers(alertMessage(*alert));
}
void CommandSocket::alertChanged(const std::shared_ptr<Alert>& alert) {
  sendToWatchers(alertMessage(*alert));
}
void CommandSocket::alertClosed(const std::shared_ptr<Alert>& alert) {
  sendToWatchers(CommandChannel::Closed{alert->id()});
}

}  // namespace tavrin
