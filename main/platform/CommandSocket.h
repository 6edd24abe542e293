#pragma once
// The host's end of the command channel (protocol/CommandChannel.h: the line forms): the
// app's command notification and the clients' view of the menu and alerts. A Unix stream
// socket in the per-user runtime folder (mode 0600). Only peers of the allowed user
// (checked with SO_PEERCRED) are served; another user's connection is closed at once and
// logged once per user id.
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

#include "platform/Alert.h"
#include "platform/Context.h"
#include "platform/LogSink.h"
#include "platform/RunLoop.h"
#include "platform/Status.h"
#include "platform/StatusItem.h"
#include "platform/UniqueFd.h"
#include "protocol/CommandChannel.h"

namespace tavrin {

class CommandSocket : public AlertPresenter, public std::enable_shared_from_this<CommandSocket> {
 public:
  static constexpr size_t maxLine = CommandChannel::maxClientLine;
  static constexpr size_t maxClients = 32;
  // In the user's runtime folder; fails when that folder is not safe to use.
  static Result<std::filesystem::path> defaultPath();

  // Binds (replacing a stale socket file), starts serving and becomes the presenter of
  // alerts. onPost runs on the main loop with each posted word. Fails as std::system_error
  // words it ("<path>: <reason>") when the socket cannot be made.
  // The context gives the loop, the alerts it presents and the menu bar it serves.
  static Result<std::shared_ptr<CommandSocket>> start(const Context& context,
                                                      const std::filesystem::path& path,
                                                      std::function<void(const std::string& word)> onPost,
                                                      uid_t allowedUser);
  static Result<std::shared_ptr<CommandSocket>> start(const Context& context,
                                                      const std::filesystem::path& path,
                                                      std::function<void(const std::string& word)> onPost);
  ~CommandSocket() override;
  // Stops serving, closes every client and removes the socket file.
  void stop();
  const std::filesystem::path& path() const { return path_; }
  size_t attachedClients() const { return watchers_.size(); }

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
  };
  CommandSocket() = default;
  void acceptClients();
  void readable(int id);
  bool readClient(int id, Client& c);
  void flush(int id);
  void drop(int id);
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
};

}  // namespace tavrin
