#pragma once
// A client of QEMU's machine protocol (QMP) on a Unix socket: the greeting and capabilities
// negotiation, commands with their replies in order, and the events. The loop watches the
// socket; replies, events and the end of the connection reach the caller there.
// connect() blocks: any thread but the loop's; everything else on the loop.
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/Status.h"
#include "base/UniqueFd.h"
#include "platform/dispatch/RunLoop.h"

namespace tavrin {

struct QmpMessage {
  enum class Kind { greeting, reply, event, unknown };
  Kind kind = Kind::unknown;
  // reply: failed with the error's description when QEMU refused; event: its name and data.
  Status status;
  std::string event;
  nlohmann::json data;
  // Parses one line of QMP; unknown when it is no QMP message.
  static QmpMessage parse(const std::string& line);
};

class QmpClient : public std::enable_shared_from_this<QmpClient> {
 public:
  using Reply = std::function<void(Status status)>;
  using EventHandler = std::function<void(const std::string& name, const nlohmann::json& data)>;

  // Connects to path, trying again until timeoutSeconds pass or giveUp() says so (QEMU
  // creates the socket shortly after it starts), reads the greeting and negotiates. Blocks:
  // call it off the loop. The seconds are the loop's.
  static Result<std::shared_ptr<QmpClient>> connect(const std::filesystem::path& path,
                                                    std::shared_ptr<RunLoop> loop, double timeoutSeconds,
                                                    const std::function<bool()>& giveUp);
  ~QmpClient();

  // Starts reading on the loop, where events and the end of the connection are delivered.
  void start(EventHandler onEvent, std::function<void()> onClosed);
  // Sends a command (a QMP command name, no arguments); reply runs on the loop. When the
  // connection is gone the reply says so.
  void execute(const std::string& command, Reply reply);
  void close();

 private:
  QmpClient(UniqueFd fd, std::shared_ptr<RunLoop> loop) : fd_(std::move(fd)), loop_(std::move(loop)) {}
  void readable();
  void ended();

  UniqueFd fd_;
  std::shared_ptr<RunLoop> loop_;
  std::string buffer_;  // read but not yet a whole line
  // On the loop from start() on.
  std::vector<Reply> pending_;  // in the order the commands went out
  bool closed_ = false;
  EventHandler onEvent_;
  std::function<void()> onClosed_;
  std::shared_ptr<Watch> reading_;
};

}  // namespace tavrin
