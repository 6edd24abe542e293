// One command per connection on the guest control port.
#include "vm/ControlChannel.h"

#include "basics/TavrinShared.h"
#include "platform/RunLoop.h"
#include "platform/WorkQueue.h"
#include "vm/VMController.h"

namespace tavrin {

// Completion gets no value when the machine is not running, the timeout is unusable or the
// connection fails. The first two are answered before this call returns, so callers must be ready
// for completion to run at once.
void VMController::control(const std::string& command, double timeout,
                           std::function<void(std::optional<std::string> answer)> completion) {
  if (state_ != State::running || !socketDevice_ || !ControlExchange::receiveTimeout(timeout)) {
    completion(std::nullopt);
    return;
  }
  socketDevice_->connect(
      TavrinShared::guestControlPort,
      [command, timeout, completion, loop = ctx_->loop](std::shared_ptr<VirtioSocketConnection> connection,
                                                        std::optional<std::string> error) {
        if (error || !connection || connection->fileDescriptor() < 0) {
          completion(std::nullopt);
          return;
        }
        // The exchange blocks on the socket, so it leaves the loop's thread. The captured
        // connection keeps the descriptor open until the exchange ends, and the answer is posted
        // back to the loop.
        runInBackground(
            [connection, command, timeout, completion, loop] {
              auto answer = ControlExchange::run(connection->fileDescriptor(), command, timeout);
              connection->close();
              loop->post([completion, answer] { completion(answer); });
            },
            WorkKind::control);
      });
}

}  // namespace tavrin
