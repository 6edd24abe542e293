#include "HostLink.h"

#include <cstdio>
#include <variant>

namespace tavrin::tray {

namespace {
QString& logName() {
  static QString name = QStringLiteral("tavrin-tray");
  return name;
}
}  // namespace

void setLogName(const QString& name) {
  logName() = name;
}

void logLine(const QString& text) {
  std::fprintf(stderr, "%s: %s\n", logName().toLocal8Bit().constData(), text.toLocal8Bit().constData());
  std::fflush(stderr);
}

HostLink::HostLink(std::filesystem::path socket, int retryMs, QObject* parent)
    : QObject(parent), socket_(std::move(socket)) {
  retry_.setInterval(retryMs);
  connect(&retry_, &QTimer::timeout, this, &HostLink::tryAttach);
  // The first attempt waits for the event loop, so the creator can connect its slots before
  // attachedToHost is emitted.
  QTimer::singleShot(0, this, &HostLink::tryAttach);
}

HostLink::~HostLink() = default;

bool HostLink::send(const std::string& line) {
  if (!client_) return false;
  if (client_->sendLine(line)) return true;
  // A failed write is taken as the host having gone, so detachedFromHost is emitted before send()
  // returns to its caller.
  detach();
  return false;
}

void HostLink::tryAttach() {
  if (client_) return;
  auto connected = CommandChannel::Client::connect(socket_);
  if (!connected) {
    if (!retry_.isActive()) retry_.start();
    return;
  }
  auto client = std::make_unique<CommandChannel::Client>(std::move(*connected));
  if (!client->sendLine(CommandChannel::watchLine)) {
    if (!retry_.isActive()) retry_.start();
    return;
  }
  retry_.stop();
  client_ = std::move(client);
  hostPid_ = client_->peerPid();
  discardedSeen_ = 0;
  notifier_ = std::make_unique<QSocketNotifier>(client_->fd(), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &HostLink::readHost);
  emit attachedToHost();
}

void HostLink::readHost() {
  if (!client_) return;
  // A burst is read whole, but a host that never stops talking cannot starve the tray.
  for (int i = 0; i < 64 && client_->readAvailable(); ++i) {
  }
  // client_ is tested on each turn because a slot run by handle() may call send(), and a failed
  // send destroys the client.
  while (client_) {
    auto line = client_->bufferedLine();
    if (!line) break;
    handle(*line);
  }
  if (client_ && client_->discardedLines() > discardedSeen_) {
    // One message covers all lines dropped since the last look: going from 2 to 5 logs once.
    discardedSeen_ = client_->discardedLines();
    logLine(
        QStringLiteral("ignored a line from the host longer than %1 bytes").arg(CommandChannel::maxHostLine));
  }
  // Checked after the buffer is emptied, so lines that arrived just before the host closed are
  // still delivered.
  if (client_ && client_->closed()) detach();
}

void HostLink::handle(const std::string& line) {
  auto parsed = CommandChannel::parseHostLine(line);
  if (!parsed) {
    logLine(QStringLiteral("ignored %1 from the host").arg(QString::fromStdString(parsed.message())));
    return;
  }
  std::visit(
      [this](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, CommandChannel::Menu>)
          emit menuChanged(m);
        else if constexpr (std::is_same_v<T, CommandChannel::Alert>)
          emit alertShown(m);
        else if constexpr (std::is_same_v<T, CommandChannel::Closed>)
          emit alertClosed(m.id);
        else if constexpr (std::is_same_v<T, CommandChannel::Notice>)
          emit noticeShown(m);
        else if constexpr (std::is_same_v<T, CommandChannel::Posted>)
          emit acknowledged(m.word);
      },
      *parsed);
}

void HostLink::detach() {
  if (!client_) return;
  // The notifier goes first, since it must not watch a descriptor that the client has already
  // closed.
  notifier_.reset();
  client_.reset();
  hostPid_ = 0;
  retry_.start();
  emit detachedFromHost();
}

}  // namespace tavrin::tray
