#include "vm/ColdSerialSession.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

namespace tavrin {

ColdSerialSession::~ColdSerialSession() {
  if (timer_) timer_->invalidate();
}

std::shared_ptr<FileHandle> ColdSerialSession::open(const std::filesystem::path& consoleLog) {
  cancelWait();
  close();
  serial_ = std::make_shared<ColdBootstrapSerial>(consoleLog, loop_->uptime(), promptTimeout);
  UniqueFd input(::fcntl(serial_->inputReadFD(), F_DUPFD_CLOEXEC, 0));
  if (!input) throw std::system_error(errno, std::generic_category(), "console input");
  return std::make_shared<FileHandle>(std::move(input));
}

void ColdSerialSession::waitForShell(Hooks hooks) {
  if (!serial_ || !hooks.stillWaiting()) return;
  hooks_ = std::move(hooks);
  serial_->arm(loop_->uptime());
  if (timer_) timer_->invalidate();
  std::weak_ptr<ColdSerialSession*> weak = self_;
  timer_ = loop_->every(pollInterval, [weak, generation = serial_->generation] {
    if (auto self = weak.lock()) (*self)->poll(generation);
  });
}

void ColdSerialSession::poll(const std::string& generation) {
  if (!serial_ || serial_->generation != generation || !hooks_.stillWaiting()) return cancelWait();
  auto outcome = serial_->poll(generation, loop_->uptime());
  if (outcome.kind == ColdBootstrapSerial::Outcome::waiting) return;
  if (timer_) timer_->invalidate();
  timer_.reset();
  auto hooks = hooks_;  // a hook may start another wait
  if (outcome.kind == ColdBootstrapSerial::Outcome::delivered) {
    hooks.delivered();
  } else if (outcome.kind == ColdBootstrapSerial::Outcome::failed) {
    hooks.failed(outcome.message);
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
