#pragma once
// The host's end of the command channel (protocol/CommandChannel.h: the line forms): the
// app's command notification and the clients' view of the menu and alerts. A Unix stream
// socket in the per-user runtime folder (mode 0600). Only peers of the allowed user
// (checked with SO_PEERCRED) are served; another user's connection is closed at once and
// logged once per user id. No client can hold the socket shut: one that has not sent a
// complete line within idleSeconds is closed (unless it watches), and when maxClients are open
// a newcomer closes the longest silent one that does not watch. Such closings are logged in
// one line per burst.
// Main loop only.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/LogSink.h"
#include "base/Status.h"
#include "base/UniqueFd.h"
#include "platform/desktop/Alert.h"
#include "platform/desktop/StatusItem.h"
#include "platform/dispatch/RunLoop.h"
#include "protocol/CommandChannel.h"

namespace tavrin {

class CommandSocket : public AlertPresenter, public std::enable_shared_from_this<CommandSocket> {
 public:
  static constexpr size_t maxLine = CommandChannel::maxClientLine;
  static constexpr size_t maxClients = 64;
  // On the loop's clock.
  static constexpr double idleSeconds = 5;
  // Idle clients closed within this long of the first are told of in one line, at its end.
  static constexpr double idleBurstSeconds = 30;
  // In the user's runtime folder; fails when that folder is not safe to use.
  static Result<std::filesystem::path> defaultPath();

  // Binds (replacing a stale socket file), starts serving and becomes the presenter of
  // alerts. onPost runs on the main loop with each posted word. Fails as std::system_error
  // words it ("<path>: <reason>") when the socket cannot be made.
  // What the socket runs on: the host's log, its loop, the alerts it presents and the menu bar it
  // serves (the host hands down its Context's).
  struct Services {
    LogSink::Writer log;
    std::shared_ptr<RunLoop> loop;
    std::shared_ptr<Alerts> alerts;
    std::shared_ptr<StatusBar> statusBar;
  };
  static Result<std::shared_ptr<CommandSocket>> start(const Services& context,
                                                      const std::filesystem::path& path,
                                                      std::function<void(const std::string& word)> onPost,
                                                      uid_t allowedUser);
  static Result<std::shared_ptr<CommandSocket>> start(const Services& context,
                                                      const std::filesystem::path& path,
                                                      std::function<void(const std::string& word)> onPost);
  ~CommandSocket() override;
  // Stops serving, closes every client and removes the socket file.
  void stop();
  const std::filesystem::path& path() const { return path_; }
  size_t attachedClients() const { return watchers_.size(); }
  size_t openClients() const { return clients_.size(); }

  // The messages, as sent. Main thread.
  CommandChannel::Menu menu() const;
  static CommandChannel::Alert alertMessage(const Alert& alert);

  // AlertPresenter
  bool presentsAlerts() const override { return !watchers_.empty(); }
  void alertShown(const std::shared_ptr<Alert>& alert) override;
  void alertChanged(const std::shared_ptr<Alert>& alert) override;
  void alertClosed(const std::shared_ptr<Alert>& alert) override;

 private:
  struct Client {
    std::shared_ptr<UniqueFd> fd;
    CommandChannel::LineReader in{maxLine};
    std::string out;
    std::shared_ptr<Watch> reading, writing;
    bool spoke = false;               // has sent a complete line
    double lastHeard = 0;             // uptime of its connection or of its last complete line
    std::shared_ptr<Timer> deadline;  // armed while it owes a complete line
  };
  CommandSocket() = default;
  void acceptClients();
  void readable(int id);
  bool readClient(int id, Client& c);
  void flush(int id);
  void drop(int id);
  void updateDeadline(int id, Client& c);
  // Closes a client for idleness and counts it for the burst's line.
  void closeIdle(int id);
  // Room for one more: false when every client watches.
  bool makeRoom();
  void handleLine(int id, const std::string& line);  // main thread
  void clientGone(int id);                           // main thread
  void send(int id, const CommandChannel::HostMessage& message);
  void sendToWatchers(const CommandChannel::HostMessage& message);
  void menuChanged();

  std::filesystem::path path_;
  std::function<void(const std::string&)> onPost_;
  std::shared_ptr<RunLoop> loop_;
  LogSink::Writer log_;
  std::shared_ptr<Alerts> alerts_;
  std::shared_ptr<StatusBar> statusBar_;
  uid_t allowedUser_ = 0;
  std::shared_ptr<UniqueFd> listenFd_;
  std::shared_ptr<Watch> listening_;
  ino_t inode_ = 0;  // of the socket file we made
  int observerToken_ = 0;
  bool stopped_ = false;

  // All on the main loop.
  std::map<int, Client> clients_;
  std::set<uid_t> refusedUsers_;
  int nextClient_ = 1;
  std::set<int> watchers_;
  size_t idleClosed_ = 0;  // in the current burst
  std::shared_ptr<Timer> idleBurst_;
  bool refusedFull_ = false;  // said once: every client watches
};

}  // namespace tavrin
