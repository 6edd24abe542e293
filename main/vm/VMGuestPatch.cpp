// The guest patch: the script over the developer shell's port, the receipt from what the
// guest prints, and a watchdog for a guest that never ends the script.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "basics/TavrinShared.h"
#include "platform/UniqueFd.h"
#include "platform/WorkQueue.h"
#include "protocol/TavrinGuestPatchCommand.h"
#include "vm/VMController.h"

namespace tavrin {

namespace {

using Receipt = std::optional<nlohmann::json>;
namespace Patch = TavrinGuestPatchCommand;

// Writes the script, then reads until the guest closes; absent when either fails.
std::optional<std::string> exchange(int fd, bool cold) {
  if (!writeAll(fd, Patch::script(cold) + "\n")) return std::nullopt;
  std::string output;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return output;
    output.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

void VMController::runGuestPatch(std::function<void(Receipt)> completion) {
  runGuestPatch(loop().uptime() + Patch::defaultDeadline, std::move(completion));
}

void VMController::runGuestPatch(double deadline, std::function<void(Receipt)> completion) {
  if (state_ != State::running || !vm_ || !socketDevice_) {
    completion(std::nullopt);
    return;
  }
  std::weak_ptr<VMController> weak = weak_from_this();
  socketDevice_->connect(
      TavrinShared::guestDevShellPort,
      [weak, deadline, completion](std::shared_ptr<VirtioSocketConnection> connection,
                                   std::optional<std::string> error) {
        auto self = weak.lock();
        if (!self) {
          completion(std::nullopt);
          return;
        }
        if (error || !connection || connection->fileDescriptor() < 0) {
          if (self->coldBootstrapToken && self->coldBootstrapToken() && self->loop().uptime() < deadline) {
            self->loop().after(Patch::connectRetryDelay, [weak, deadline, completion] {
              if (auto again = weak.lock())
                again->runGuestPatch(deadline, completion);
              else
                completion(std::nullopt);
            });
            return;
          }
          completion(std::nullopt);
          return;
        }

        self->heldConnections_.push_back(connection);
        auto finished = std::make_shared<bool>(false);
        auto finish = [weak, connection, finished, completion](Receipt receipt) {
          if (*finished) return;
          *finished = true;
          // Shutting the socket down wakes the blocked read; the reader closes its own
          // copy.
          ::shutdown(connection->fileDescriptor(), SHUT_RDWR);
          connection->close();
          if (auto owner = weak.lock()) {
            auto& held = owner->heldConnections_;
            held.erase(std::remove(held.begin(), held.end(), connection), held.end());
          }
          completion(std::move(receipt));
        };
        auto watchdog = self->loop().after(Patch::watchdog, [finish] { finish(std::nullopt); });
        // The reader owns a duplicate, so a descriptor number reused after the close above
        // is never read from.
        int fd = ::dup(connection->fileDescriptor());
        if (fd < 0) {
          watchdog->invalidate();
          finish(std::nullopt);
          return;
        }
        const bool cold = self->coldBootstrapToken && self->coldBootstrapToken();
        runInBackground(
            [fd, cold, finish, watchdog, loop = self->ctx_->loop] {
              auto output = exchange(fd, cold);
              ::close(fd);
              Receipt receipt = output ? Patch::receipt(*output) : std::nullopt;
              loop->post([finish, watchdog, receipt] {
                watchdog->invalidate();
                finish(receipt);
              });
            },
            WorkKind::control);
      });
}

}  // namespace tavrin
