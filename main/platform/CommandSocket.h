#pragma once
// The app's command channel and the terminal client's view of the host: a Unix stream
// socket in the per-user runtime folder (mode 0600). Only peers of the allowed user
// (checked with SO_PEERCRED) are served; another user's connection is closed at once
// and logged once per user id.
//
// Line protocol, UTF-8, one message per line ending in "\n" (a "\r" before it is
// dropped); a line longer than maxLine bytes is discarded whole; unknown or malformed
// lines are ignored; the host never answers an error.
//
// Client to host:
//   post <word>                the app's command notification; the word is the rest of
//                              the line, compared exactly (case matters)
//   menu                       asks for one "menu" line
//   watch                      attaches: the host sends "menu" and one "alert" line per
//                              open alert now, then again on every change, and "closed"
//                              when an alert goes away. Alerts are answered by attached
//                              clients; with none attached they get their Cancel button
//   run <action>               chooses the enabled menu item with that action name
//   check <id> 0|1             sets the checkbox of open alert <id>
//   field <id> <text>          sets the text field of open alert <id> (text: rest of line)
//   answer <id> <code>         presses a button of open alert <id>: 1000 first, 1001 second…
//
// Host to client:
//   menu {"status":…,"toolTip":…,"disabled":b,"visible":b,
//         "items":[{"title":…,"action":…,"key":…,"enabled":b,"separator":b},…]}
//         "status" is the first item's title (the status line); no item yet: {"items":[]}
//   alert {"id":n,"style":"warning|informational|critical","message":…,"text":…,
//          "buttons":[{"code":1000,"title":…,"key":…,"destructive":b,"enabled":b},…],
//          "checkbox":{"title":…,"on":b} or null,"field":{"placeholder":…,"text":…} or null}
//   closed <id>
//   notice {"message":…,"text":…}
//         what could not be shown for an item this client chose with "run" (a folder
//         or page that could not be opened on this machine); only to that client
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Alert.h"
#include "platform/Context.h"
#include "platform/RunLoop.h"
#include "platform/StatusItem.h"
#include "platform/UniqueFd.h"

namespace tavrin {

// A client's bytes cut into lines: "\n" ends one and a "\r" before it is dropped; a line
// longer than maxLine bytes is discarded whole, up to its "\n".
class CommandLineReader {
 public:
  explicit CommandLineReader(size_t maxLine) : maxLine_(maxLine) {}
  // The lines these bytes complete, in order.
  std::vector<std::string> feed(const char* data, size_t size);

 private:
  size_t maxLine_;
  std::string in_;
  bool discarding_ = false;
};

// One client line as the host reads it; anything malformed is `ignored`.
struct CommandRequest {
  enum class Verb { ignored, post, menu, watch, run, check, field, answer };
  Verb verb = Verb::ignored;
  std::string text;           // post: the word; run: the action; field: the text
  std::string alert;          // check, field, answer: the alert id as written
  std::optional<bool> on;     // check: absent unless "0" or "1"
  std::optional<int> button;  // answer: absent unless a code below 100000

  static CommandRequest parse(const std::string& line);
  // The alert id as a number, absent when it is not one.
  std::optional<uint64_t> alertId() const;
};

class CommandSocket : public AlertPresenter, public std::enable_shared_from_this<CommandSocket> {
 public:
  static constexpr size_t maxLine = 4096;
  static constexpr size_t maxClients = 32;
  // <runtime folder>/org.quorvantheon.tavrin.mvp.host.command
  static std::filesystem::path defaultPath();

  // Binds (replacing a stale socket file), starts serving and becomes the presenter of
  // alerts. onPost runs on the main loop with each posted word. Throws
  // std::system_error when the socket cannot be made.
  // The context gives the loop, the alerts it presents and the menu bar it serves.
  static std::shared_ptr<CommandSocket> start(const Context& context, const std::filesystem::path& path,
                                              std::function<void(const std::string& word)> onPost,
                                              uid_t allowedUser);
  static std::shared_ptr<CommandSocket> start(const Context& context, const std::filesystem::path& path,
                                              std::function<void(const std::string& word)> onPost);
  ~CommandSocket() override;
  // Stops serving, closes every client and removes the socket file.
  void stop();
  const std::filesystem::path& path() const { return path_; }
  size_t attachedClients() const { return watchers_.size(); }

  // The messages, as sent. Main thread.
  nlohmann::json menuJSON() const;
  static nlohmann::json alertJSON(const Alert& alert);

  // AlertPresenter
  bool presentsAlerts() const override { return !watchers_.empty(); }
  void alertShown(const std::shared_ptr<Alert>& alert) override;
  void alertChanged(const std::shared_ptr<Alert>& alert) override;
  void alertClosed(const std::shared_ptr<Alert>& alert) override;

 private:
  struct Client {
    UniqueFd fd;
    CommandLineReader in{maxLine};
    std::string out;
  };
  CommandSocket() = default;
  void ioLoop();
  void wake();
  void acceptClient();
  bool readClient(int id, Client& c);
  void handleLine(int id, const std::string& line);  // main thread
  void clientGone(int id);                           // main thread
  void send(int id, const std::string& line);
  void sendToWatchers(const std::string& line);
  void menuChanged();

  std::filesystem::path path_;
  std::function<void(const std::string&)> onPost_;
  std::shared_ptr<RunLoop> loop_;
  std::shared_ptr<Alerts> alerts_;
  std::shared_ptr<StatusBar> statusBar_;
  uid_t allowedUser_ = 0;
  UniqueFd listenFd_;
  ino_t inode_ = 0;  // of the socket file we made
  UniqueFd wakeRead_, wakeWrite_;
  std::thread thread_;
  int observerToken_ = 0;

  std::mutex mutex_;  // guards clients_, refusedUsers_ and stopping_
  std::map<int, Client> clients_;
  std::set<uid_t> refusedUsers_;
  int nextClient_ = 1;
  bool stopping_ = false;

  std::set<int> watchers_;  // main thread
};

// The client end, for tavrinctl and tests.
class CommandClient {
 public:
  // Throws std::system_error when no host listens there.
  explicit CommandClient(const std::filesystem::path& path);
  ~CommandClient();
  CommandClient(const CommandClient&) = delete;
  CommandClient& operator=(const CommandClient&) = delete;
  int fd() const { return fd_.get(); }
  // False when the host has gone.
  bool sendLine(const std::string& line);
  // The next line without its "\n"; absent on timeout (seconds, < 0 waits for ever)
  // or when the host closed the connection (then closed() is true).
  std::optional<std::string> readLine(double timeout);
  // A line that is already buffered, without waiting.
  std::optional<std::string> bufferedLine();
  bool closed() const { return closed_; }

 private:
  UniqueFd fd_;
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace tavrin
