/*
 * Carries one guest patch from connect to completion, moving between the main loop and a worker.
 * connect() leads to connected(), which fails, schedules a retry through the owner, or goes on to
 * begin(). That arms the watchdog and has exchange() run the blocking script on a duplicate
 * descriptor. The worker's report is posted back to the loop, where it and the watchdog compete to
 * call finish(); the first one there decides the result.
 */
#include "vm/GuestPatchRun.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "basics/TavrinShared.h"
#include "protocol/TavrinGuestPatchCommand.h"
#include "vm/GuestPatchExchange.h"

namespace tavrin {

Status GuestPatchRun::notRunning() {
  return Status::error("TavrinOS is not running.");
}

GuestPatchRun::GuestPatchRun(std::shared_ptr<RunLoop> loop, std::weak_ptr<Owner> owner, double deadline,
                             Completion completion)
    : loop_(std::move(loop)),
      owner_(std::move(owner)),
      deadline_(deadline),
      completion_(std::move(completion)) {}

void GuestPatchRun::connect(VirtioSocketDevice& device) {
  device.connect(TavrinShared::guestDevShellPort,
                 [self = shared_from_this()](Result<std::shared_ptr<VirtioSocketConnection>> connected) {
                   self->connected(std::move(connected));
                 });
}

void GuestPatchRun::connected(Result<std::shared_ptr<VirtioSocketConnection>> connected) {
  auto owner = owner_.lock();
  if (!owner) {
    completion_(notRunning());
    return;
  }
  std::shared_ptr<VirtioSocketConnection> connection = connected ? *connected : nullptr;
  if (!connection || connection->fileDescriptor() < 0) {
    // Only a cold guest is tried again, and only before the deadline; otherwise the first failed
    // connect ends the run.
    if (owner->coldGuest() && loop_->uptime() < deadline_) {
      retryLater();
      return;
    }
    completion_(connected ? Status::error("The developer shell connection is closed.") : connected.status());
    return;
  }
  begin(*owner, std::move(connection));
}

void GuestPatchRun::retryLater() {
  // The timer takes copies of what the next attempt needs and not this run, which may be gone by
  // then. The deadline is passed on unchanged, so all attempts share one limit instead of each
  // getting a new one.
  loop_->after(TavrinGuestPatchCommand::connectRetryDelay,
               [owner = owner_, deadline = deadline_, completion = completion_] {
                 if (auto again = owner.lock())
                   again->retryGuestPatch(deadline, completion);
                 else
                   completion(notRunning());
               });
}

void GuestPatchRun::begin(Owner& owner, std::shared_ptr<VirtioSocketConnection> connection) {
  owner.holdConnection(connection);
  // Set before anything can reach finish(), which uses connection_ unchecked.
  connection_ = std::move(connection);
  auto watchdog = loop_->after(TavrinGuestPatchCommand::watchdog, [self = shared_from_this()] {
    self->finish(Status::error("The guest patch did not end in time."));
  });
  // The reader owns a duplicate, so a descriptor number reused after the close in finish
  // is never read from.
  auto fd = std::make_shared<UniqueFd>(::dup(connection_->fileDescriptor()));
  if (!*fd) {
    watchdog->invalidate();
    finish(Status::error(std::string("dup: ") + std::strerror(errno)));
    return;
  }
  // The cold flag is read here, on the loop, so the worker gets a plain bool and never touches the
  // owner.
  exchange(owner.patchWork(), std::move(fd), owner.coldGuest(), std::move(watchdog));
}

void GuestPatchRun::exchange(WorkQueues& work, std::shared_ptr<UniqueFd> fd, bool cold,
                             std::shared_ptr<Timer> watchdog) {
  // Called on the worker, so it only posts: finished_, connection_ and the completion are then
  // used on the loop alone. Its reference to the run keeps that alive until the result is in.
  auto report = [self = shared_from_this(), watchdog](Result<nlohmann::json> receipt) {
    self->loop_->post([self, watchdog, receipt] {
      watchdog->invalidate();
      self->finish(receipt);
    });
  };
  runInBackground(
      work,
      [fd, cold, report] {
        auto output = GuestPatchExchange::run(fd->get(), cold);
        // The duplicate is closed before the output is parsed, as nothing more is read from it.
        fd->reset();
        if (!output) return report(output.status());
        auto receipt = TavrinGuestPatchCommand::receipt(*output);
        if (!receipt) return report(Status::error("The guest printed no receipt."));
        report(std::move(*receipt));
      },
      WorkKind::control,
      [fd, report](const Status& failure) {
        fd->reset();
        report(failure);
      });
}

void GuestPatchRun::finish(Result<nlohmann::json> receipt) {
  // After the watchdog has fired, the worker's read ends and its own report arrives here second;
  // it is dropped, so the completion runs once.
  if (finished_) return;
  finished_ = true;
  // Shutting the socket down wakes the blocked read; the reader closes its own copy.
  ::shutdown(connection_->fileDescriptor(), SHUT_RDWR);
  // Closing alone would not end the worker's read, since its duplicate keeps the socket open; the
  // shutdown has to come first, while the descriptor is still valid.
  connection_->close();
  if (auto owner = owner_.lock()) owner->releaseConnection(connection_);
  completion_(std::move(receipt));
}

}  // namespace tavrin
