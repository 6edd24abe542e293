#pragma once
// One run of the guest patch: the developer shell's port (tried again while a cold boot's
// shell is not listening yet), the script and the receipt on a worker, and a watchdog for
// a guest that never ends the script. Main loop only, but for the worker's exchange.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/Status.h"
#include "base/UniqueFd.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/WorkQueue.h"
#include "platform/virtualization/VirtioSocket.h"

namespace tavrin {

class GuestPatchRun : public std::enable_shared_from_this<GuestPatchRun> {
 public:
  using Completion = std::function<void(Result<nlohmann::json> receipt)>;

  // The machine's controller, held weakly: a run outliving it reports the guest gone.
  class Owner {
   public:
    virtual ~Owner() = default;
    // A cold maintenance boot's guest: it takes the cold script, and its shell may not be
    // listening yet.
    virtual bool coldGuest() const = 0;
    virtual WorkQueues& patchWork() = 0;
    // A new run, checked again against the controller's guest, after a connect that failed.
    virtual void retryGuestPatch(double deadline, Completion completion) = 0;
    // The open connection, kept by the controller until the run ends.
    virtual void holdConnection(const std::shared_ptr<VirtioSocketConnection>& connection) = 0;
    virtual void releaseConnection(const std::shared_ptr<VirtioSocketConnection>& connection) = 0;
  };

  // Why a run cannot be made or go on: no guest runs.
  static Status notRunning();

  // deadline (the loop's uptime) bounds the connect retries of a cold boot.
  GuestPatchRun(std::shared_ptr<RunLoop> loop, std::weak_ptr<Owner> owner, double deadline,
                Completion completion);

  // Connects to the developer shell's port; the completion runs once, on the loop.
  void connect(VirtioSocketDevice& device);

 private:
  void connected(Result<std::shared_ptr<VirtioSocketConnection>> connected);
  void retryLater();
  void begin(Owner& owner, std::shared_ptr<VirtioSocketConnection> connection);
  void exchange(WorkQueues& work, std::shared_ptr<UniqueFd> fd, bool cold, std::shared_ptr<Timer> watchdog);
  void finish(Result<nlohmann::json> receipt);

  // Read by the worker's report too; never changes.
  const std::shared_ptr<RunLoop> loop_;
  const std::weak_ptr<Owner> owner_;
  const double deadline_;
  Completion completion_;
  std::shared_ptr<VirtioSocketConnection> connection_;
  bool finished_ = false;
};

}  // namespace tavrin
