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

namespace tavrin {

namespace fs = std::filesystem;

namespace {

constexpr size_t maxQueued = 1 << 20;  // a client that stops reading is dropped past this

// The terminating zero needs room too, so on Linux, where sun_path has 108 bytes, the longest path
// is 107. A longer one throws rather than being cut to some other name.
sockaddr_un addressOf(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) throw std::system_error(ENAMETOOLONG, std::generic_category(), s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Reads errno, so callers save it across cleanup such as unlink, which may change it.
[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Searches only the alerts still shown. An id that has closed, or no id, gives null, and
// handleLine then ignores the request.
std::shared_ptr<Alert> openAlert(const Alerts& alerts, std::optional<uint64_t> id) {
  if (!id) return nullptr;
  for (auto& a : alerts.shown())
    if (a->id() == *id) return a;
  return nullptr;
}

}  // namespace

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
    clients_[nextClient_++] = Client{std::move(fd), CommandChannel::LineReader(maxLine), {}};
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

void CommandSocket::send(int id, const CommandChannel::HostMessage& message) {
  const std::string line = CommandChannel::encode(message);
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

void CommandSocket::sendToWatchers(const CommandChannel::HostMessage& message) {
  for (int id : watchers_) send(id, message);
}

// Describes only the first status item; with none, the message keeps its defaults. The title of
// the first menu entry also serves as the status text.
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
  // Codes follow the order of the buttons, so the third one gets firstButtonReturn plus 2. An
  // answer's button number is passed to respond unchanged.
  int code = Alert::firstButtonReturn;
  for (auto& b : a.buttons())
    out.buttons.push_back({code++, b.title, b.keyEquivalent, b.destructive, b.enabled});
  if (a.checkbox()) out.checkbox = CommandChannel::AlertCheckbox{a.checkbox()->title, a.checkbox()->on};
  if (a.textField()) out.field = CommandChannel::AlertField{a.textField()->placeholder, a.textField()->text};
  return out;
}

// Lines posted before a drop still run. A word posted by a client that left at once takes effect,
// and a watch entry added that late is removed by the clientGone queued behind it.
void CommandSocket::handleLine(int id, const std::string& line) {
  using Verb = CommandChannel::Request::Verb;
  const auto r = CommandChannel::Request::parse(line);
  switch (r.verb) {
    case Verb::ignored:
      return;
    case Verb::post:
      if (onPost_) onPost_(r.text);
      return;
    case Verb::menu:
      send(id, menu());
      return;
    case Verb::watch:
      // A new watcher missed the earlier broadcasts, so it gets the current menu and each open
      // alert now. Asking again only repeats them, since the set holds an id once.
      watchers_.insert(id);
      send(id, menu());
      for (auto& a : alerts_->shown()) send(id, alertMessage(*a));
      return;
    case Verb::run: {
      // The action is looked up in the menu as it is now, so a command for an entry that has since
      // gone does nothing.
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
      // A check without a state, or an answer without a button, changes nothing.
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
  // A client that never watched erases nothing and stops here, so a short-lived command client
  // cannot cause open alerts to be answered.
  if (!watchers_.erase(id) || !watchers_.empty()) return;
  // The last person looking went away: nobody can answer what is still open.
  for (auto& a : alerts_->shown()) a->answerUnattended();
}

void CommandSocket::menuChanged() {
  if (watchers_.empty()) return;
  sendToWatchers(menu());
}

// Showing and changing an alert both send its full state, while closing it sends only the id.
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
