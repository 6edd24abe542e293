/*
 * Speaks QMP in two phases. connect() runs blocking on the caller's thread: it retries the socket,
 * checks the greeting, negotiates, and hands the descriptor and the bytes read past the reply to a
 * new client. After start(), the loop calls readable(), which cuts the stream into lines, sends
 * events to the handler and gives each reply to the oldest entry of pending_. ended() closes that
 * phase once, failing the commands still unanswered before it reports the close.
 */
#include "platform/virtualization/qemu/QmpClient.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace tavrin {

namespace {

// The most bytes held without a line feed, 1 MiB. It is tested between reads, so a buffer can pass
// it by part of a chunk before the connection is given up.
constexpr size_t kMaxLine = 1 << 20;

// Reads up to and including the next line feed into line (without it), keeping what follows in
// buffer. False on end of stream, error or an overlong line.
bool readLine(int fd, std::string& buffer, std::string& line) {
  for (;;) {
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return true;
    }
    if (buffer.size() > kMaxLine) return false;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

bool sendLine(int fd, const std::string& text) {
  return writeAll(fd, text + "\n");
}

std::string commandLine(const std::string& command) {
  return nlohmann::json{{"execute", command}}.dump();
}

}  // namespace

QmpMessage QmpMessage::parse(const std::string& line) {
  QmpMessage m;
  // The false turns exceptions off: bad JSON yields a discarded value, which is no object, so the
  // message stays unknown.
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return m;
  if (j.contains("QMP")) {
    m.kind = Kind::greeting;
  } else if (j.contains("return")) {
    m.kind = Kind::reply;
  } else if (auto e = j.find("error"); e != j.end()) {
    m.kind = Kind::reply;
    std::string text = e->is_object() ? e->value("desc", std::string()) : std::string();
    m.status = Status::error(text.empty() ? std::string("The machine refused the command.") : text);
  } else if (auto ev = j.find("event"); ev != j.end() && ev->is_string()) {
    m.kind = Kind::event;
    m.event = ev->get<std::string>();
    m.data = j.value("data", nlohmann::json::object());
  }
  return m;
}

Result<std::shared_ptr<QmpClient>> QmpClient::connect(const std::filesystem::path& path,
                                                      std::shared_ptr<RunLoop> loop, double timeoutSeconds,
                                                      const std::function<bool()>& giveUp) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, hence >= and not >. With Linux's 108-byte
  // sun_path the longest path accepted has 107 bytes.
  if (path.native().size() >= sizeof address.sun_path) {
    return Status::error("The machine's control socket path is too long.");
  }
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const double deadline = loop->uptime() + timeoutSeconds;
  UniqueFd fd;
  for (;;) {
    // Each try gets a new socket, because the state of one whose connect failed is unspecified.
    fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
      return Status::error(std::strerror(errno));
    }
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    // Saved before reset(), since closing the descriptor may overwrite errno.
    int e = errno;
    fd.reset();
    // No socket file yet, or a file nobody listens on yet, are the two states a starting QEMU
    // passes through. Other errors would not go away by waiting.
    if (e != ENOENT && e != ECONNREFUSED) {
      return Status::error(std::string("Cannot reach the machine's control socket: ") + std::strerror(e));
    }
    // Tested after a failed try, so even a timeout of zero makes one attempt.
    if (giveUp() || loop->uptime() > deadline) {
      return Status::error("The machine's control socket did not appear.");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The greeting and the negotiation must not hang a boot for ever.
  timeval tv{static_cast<time_t>(timeoutSeconds), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string buffer, line;
  bool ok = readLine(fd.get(), buffer, line) && QmpMessage::parse(line).kind == QmpMessage::Kind::greeting &&
            sendLine(fd.get(), commandLine("qmp_capabilities"));
  Status negotiated;
  // Events may arrive ahead of the reply to qmp_capabilities; they are skipped here, as no handler
  // exists yet.
  while (ok) {
    ok = readLine(fd.get(), buffer, line);
    if (!ok) break;
    auto m = QmpMessage::parse(line);
    if (m.kind == QmpMessage::Kind::reply) {
      negotiated = m.status;
      break;
    }
  }
  // A refusal leaves ok true and a failed read leaves negotiated untouched, so each needs its own
  // test.
  if (!negotiated) return negotiated;
  if (!ok) return Status::error("The machine's control connection failed during its greeting.");
  timeval none{};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  // The constructor is private, which rules out std::make_shared.
  auto client = std::shared_ptr<QmpClient>(new QmpClient(std::move(fd), std::move(loop)));
  client->buffer_ = std::move(buffer);
  return client;
}

QmpClient::~QmpClient() {
  if (reading_) reading_->cancel();
}

void QmpClient::start(EventHandler onEvent, std::function<void()> onClosed) {
  onEvent_ = std::move(onEvent);
  onClosed_ = std::move(onClosed);
  // The watch must not keep the client alive. The lock taken during a call does, so a handler may
  // drop the last outside reference while readable() is still running.
  std::weak_ptr<QmpClient> weak = weak_from_this();
  reading_ = loop_->watch(fd_.get(), WatchMode::repeating, [weak] {
    if (auto self = weak.lock()) self->readable();
  });
  // What the negotiation read past its reply.
  if (buffer_.find('\n') != std::string::npos) {
    // The watch reports new socket bytes only, so a whole line already in buffer_ would otherwise
    // wait for the next message. Posting it lets start() return before a handler runs.
    loop_->post([weak] {
      if (auto self = weak.lock()) self->readable();
    });
  }
}

void QmpClient::readable() {
  if (closed_) return;
  char chunk[4096];
  ssize_t n;
  while ((n = ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
    buffer_.append(chunk, static_cast<size_t>(n));
  // Zero means the peer closed. An empty socket or an interrupted call is no end, and the loop
  // will call again. Lines received before the end are still delivered below.
  bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  for (size_t nl; !closed_ && (nl = buffer_.find('\n')) != std::string::npos;) {
    std::string line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    auto m = QmpMessage::parse(line);
    if (m.kind == QmpMessage::Kind::event) {
      if (onEvent_) onEvent_(m.event, m.data);
    } else if (m.kind == QmpMessage::Kind::reply && !pending_.empty()) {
      // Taken off the queue before the call, so a reply that sends another command finds pending_
      // consistent.
      Reply reply = std::move(pending_.front());
      pending_.erase(pending_.begin());
      if (reply) reply(m.status);
    }
  }
  if (gone || buffer_.size() > kMaxLine) ended();
}

void QmpClient::ended() {
  if (closed_) return;
  // Set before any callback, so that a command sent from one fails through execute() and does not
  // join a queue nobody will answer.
  closed_ = true;
  reading_->cancel();
  auto orphans = std::move(pending_);
  pending_.clear();
  for (auto& reply : orphans)
    if (reply) reply(Status::error("The machine's control connection closed."));
  if (auto onClosed = std::move(onClosed_)) onClosed();
}

void QmpClient::execute(const std::string& command, Reply reply) {
  // Sending before queueing is sound because both this and readable() run on the loop: the reply
  // cannot be handled in between. A failed send is answered through a post, so the caller's reply
  // does not run inside execute().
  if (closed_ || !sendLine(fd_.get(), commandLine(command))) {
    if (reply) loop_->post([reply] { reply(Status::error("The machine's control connection is closed.")); });
    return;
  }
  pending_.push_back(std::move(reply));
}

// Shuts the socket down but keeps the descriptor open for the watch. The loop then reads the end
// of the stream, and readable() leads to ended(), where the callbacks run.
void QmpClient::close() {
  ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace tavrin
