#pragma once
// A desktop client's connection to the host's command socket (the tray's and the main app's): attaches with
// "watch", turns the host's lines into signals, and attaches again by itself after the host has gone.
// Qt's main thread only.
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <filesystem>
#include <memory>

#include "protocol/CommandChannel.h"

namespace tavrin::tray {

class HostLink : public QObject {
  Q_OBJECT
 public:
  // Tries the socket at once and every retryMs while no host answers.
  explicit HostLink(std::filesystem::path socket, int retryMs = 500, QObject* parent = nullptr);
  ~HostLink() override;
  bool attached() const { return client_ != nullptr; }
  // The attached host's process id, 0 when unknown.
  int hostPid() const { return hostPid_; }
  // Sends a client line; false when no host is attached.
  bool send(const std::string& line);

 signals:
  void attachedToHost();
  void detachedFromHost();
  void menuChanged(const tavrin::CommandChannel::Menu& menu);
  void alertShown(const tavrin::CommandChannel::Alert& alert);
  void alertClosed(quint64 id);
  void noticeShown(const tavrin::CommandChannel::Notice& notice);
  // The host's "posted <word>": it has read this client's "post <word>".
  void acknowledged(const std::string& word);

 private:
  void tryAttach();
  void readHost();
  void detach();
  void handle(const std::string& line);

  std::filesystem::path socket_;
  std::unique_ptr<CommandChannel::Client> client_;
  std::unique_ptr<QSocketNotifier> notifier_;
  QTimer retry_;
  int hostPid_ = 0;
  size_t discardedSeen_ = 0;
};

// One line on standard error, the client's log, after the program's name (setLogName's,
// "tavrin-tray" unless set).
void logLine(const QString& text);
void setLogName(const QString& name);

}  // namespace tavrin::tray
