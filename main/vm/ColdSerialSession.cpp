/*
 * Ties one typist to the run loop for the length of a cold boot. open comes first and gives the
 * machine its console input, waitForShell then starts a repeating timer, and poll passes the
 * typist's outcome to the console. Cancelling stops the timer and the reading but keeps the pipe,
 * which close then gives up.
 */
#include "vm/ColdSerialSession.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

namespace tavrin {

ColdSerialSession::~ColdSerialSession() {
  if (timer_) timer_->invalidate();
}

Result<std::shared_ptr<FileHandle>> ColdSerialSession::open(const std::filesystem::path& consoleLog) {
  cancelWait();
  close();
  auto serial = ColdBootstrapSerial::open(consoleLog, loop_->uptime(), promptTimeout);
  if (!serial) return serial.status();
  serial_ = std::move(*serial);
  // The machine gets a duplicate descriptor, so it and the session can each close their own
  // without affecting the other.
  UniqueFd input(::fcntl(serial_->inputReadFD(), F_DUPFD_CLOEXEC, 0));
  if (!input) {
    int e = errno;
    return Status::error(std::system_error(e, std::generic_category(), "console input").what(), e);
  }
  return std::make_shared<FileHandle>(std::move(input));
}

void ColdSerialSession::waitForShell(const std::shared_ptr<VirtualMachine>& machine) {
  if (!serial_ || !console_.stillWaitingForShell(machine)) return;
  machine_ = machine;
  // The deadline set in open ran from the making of the configuration; this restarts the 60
  // seconds now that the machine is there to print a prompt.
  serial_->arm(loop_->uptime());
  if (timer_) timer_->invalidate();
  timer_ =
      loop_->every(pollInterval, self_.bind([generation = serial_->generation](ColdSerialSession& session) {
        session.poll(generation);
      }));
}

void ColdSerialSession::poll(const std::string& generation) {
  if (!serial_ || serial_->generation != generation || !console_.stillWaitingForShell(machine_.lock()))
    return cancelWait();
  auto outcome = serial_->poll(generation, loop_->uptime());
  if (outcome.kind == ColdBootstrapSerial::Outcome::waiting) return;
  // The timer goes before the console is told, so no further tick can report a second outcome.
  if (timer_) timer_->invalidate();
  timer_.reset();
  if (outcome.kind == ColdBootstrapSerial::Outcome::delivered) {
    console_.shellCommandDelivered();
  } else if (outcome.kind == ColdBootstrapSerial::Outcome::failed) {
    console_.shellFailed(outcome.message);
  }
}

void ColdSerialSession::cancelWait() {
  if (timer_) timer_->invalidate();
  timer_.reset();
  if (serial_) serial_->cancelWaiting();
}

void ColdSerialSession::close() {
  if (serial_) serial_->closeAfterStop();
  serial_.reset();
}

}  // namespace tavrin
