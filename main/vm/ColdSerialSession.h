#pragma once
// The cold maintenance boot's console as the controller runs it: the typist made with the
// boot's configuration, the wait for the shell's prompt once the machine has started, and
// the typist's end when the machine stops or the boot fails.
// Main loop only.
#include <filesystem>
#include <memory>
#include <string>

#include "base/WeakSelf.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/virtualization/VirtualMachine.h"
#include "vm/ColdBootstrapSerial.h"

namespace tavrin {

class ColdSerialSession {
 public:
  static constexpr double promptTimeout = 60;
  static constexpr double pollInterval = 0.1;

  // What the wait reports to; it owns the session.
  class Console {
   public:
    virtual ~Console() = default;
    // False ends the wait silently.
    virtual bool stillWaitingForShell(const std::shared_ptr<VirtualMachine>& machine) const = 0;
    virtual void shellCommandDelivered() = 0;
    virtual void shellFailed(const std::string& message) = 0;
  };

  ColdSerialSession(std::shared_ptr<RunLoop> loop, Console& console)
      : loop_(std::move(loop)), console_(console) {}
  ~ColdSerialSession();
  ColdSerialSession(const ColdSerialSession&) = delete;
  ColdSerialSession& operator=(const ColdSerialSession&) = delete;

  // A typist for this boot that reads consoleLog; the machine's own handle on the console
  // input (the session keeps and closes the original).
  Result<std::shared_ptr<FileHandle>> open(const std::filesystem::path& consoleLog);
  // A typist exists for this boot.
  bool pending() const { return serial_ != nullptr; }
  // The typist has not yet typed its command.
  bool undelivered() const { return serial_ && !serial_->delivered; }
  const ColdBootstrapSerial* serial() const { return serial_.get(); }

  // Watches machine's console for the prompt, types the command there, and reports once.
  void waitForShell(const std::shared_ptr<VirtualMachine>& machine);
  void cancelWait();
  // After the machine stopped: no typist is left.
  void close();

 private:
  void poll(const std::string& generation);

  std::shared_ptr<RunLoop> loop_;
  std::shared_ptr<ColdBootstrapSerial> serial_;
  std::shared_ptr<Timer> timer_;
  Console& console_;
  std::weak_ptr<VirtualMachine> machine_;
  WeakSelf<ColdSerialSession> self_{this};
};

}  // namespace tavrin
