#pragma once
// The cold maintenance boot's console as the controller runs it: the typist made with the
// boot's configuration, the wait for the shell's prompt once the machine has started, and
// the typist's end when the machine stops or the boot fails.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/RunLoop.h"
#include "platform/VirtualMachine.h"
#include "vm/ColdBootstrapSerial.h"

namespace tavrin {

class ColdSerialSession {
 public:
  static constexpr double promptTimeout = 60;
  static constexpr double pollInterval = 0.1;

  explicit ColdSerialSession(std::shared_ptr<RunLoop> loop) : loop_(std::move(loop)) {}
  ~ColdSerialSession();
  ColdSerialSession(const ColdSerialSession&) = delete;
  ColdSerialSession& operator=(const ColdSerialSession&) = delete;

  // A typist for this boot that reads consoleLog; the machine's own handle on the console
  // input (the session keeps and closes the original). Throws std::system_error.
  std::shared_ptr<FileHandle> open(const std::filesystem::path& consoleLog);
  // A typist exists for this boot.
  bool pending() const { return serial_ != nullptr; }
  // The typist has not yet typed its command.
  bool undelivered() const { return serial_ && !serial_->delivered; }
  const ColdBootstrapSerial* serial() const { return serial_.get(); }

  struct Hooks {
    std::function<bool()> stillWaiting;  // false ends the wait silently
    std::function<void()> delivered;
    std::function<void(const std::string& message)> failed;
  };
  // Watches the console for the prompt, types the command there, and reports once.
  void waitForShell(Hooks hooks);
  void cancelWait();
  // After the machine stopped: no typist is left.
  void close();

 private:
  void poll(const std::string& generation);

  std::shared_ptr<RunLoop> loop_;
  std::shared_ptr<ColdBootstrapSerial> serial_;
  std::shared_ptr<Timer> timer_;
  Hooks hooks_;
  // The timer's callback holds this weakly, so a session destroyed first is never touched.
  std::shared_ptr<ColdSerialSession*> self_ = std::make_shared<ColdSerialSession*>(this);
};

}  // namespace tavrin
