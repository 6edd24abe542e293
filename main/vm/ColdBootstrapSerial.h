#pragma once
// The console plumbing of one cold maintenance boot: a pipe that feeds the guest's
// console input, a reader that follows console.log, and a one-shot typist that sends
// the bootstrap command once, only after the shell's prompt, and only before a deadline.
// Main loop only: the controller's session polls it.
#include <filesystem>
#include <string>

#include "base/Status.h"
#include "base/UniqueFd.h"
#include "protocol/ColdBootstrap.h"

namespace tavrin {

class ColdBootstrapSerial {
 public:
  static inline const std::string command{ColdBootstrap::command};
  static inline const std::string prompt{ColdBootstrap::prompt};
  static inline const std::string timedOutMessage =
      "Cold bootstrap shell readiness timed out; no command sent";
  static inline const std::string ioFailedMessage =
      "Cold bootstrap serial I/O failed; command will not be retried";

  struct Outcome {
    enum Kind { failed, waiting, delivered, inactive };
    Kind kind;
    std::string message;  // with failed
  };

  // Opens the reader on the console log and makes the pipe; fails as std::system_error words
  // it ("<what>: <reason>").
  static Result<std::unique_ptr<ColdBootstrapSerial>> open(const std::filesystem::path& consoleLog,
                                                           double uptime, double timeout);
  ~ColdBootstrapSerial();
  ColdBootstrapSerial(const ColdBootstrapSerial&) = delete;
  ColdBootstrapSerial& operator=(const ColdBootstrapSerial&) = delete;

  void arm(double now) { deadline = now + timeout; }
  Outcome poll(const std::string& generation, double now);
  void cancelWaiting();
  void closeAfterStop();

  // The pipe's read end: the machine's console input. -1 once closed.
  int inputReadFD() const { return inputRead_.get(); }

  const std::string generation;
  double deadline;
  const double timeout;
  std::string tail;
  bool active = true;
  bool delivered = false;

 private:
  ColdBootstrapSerial(double uptime, double timeout);
  UniqueFd inputRead_;
  UniqueFd inputWrite_;
  UniqueFd reader_;
};

}  // namespace tavrin
