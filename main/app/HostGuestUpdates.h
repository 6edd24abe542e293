#pragma once
// The host's side of guest updates: the app's "prepare-update" (lease, clean stop, quit)
// and "apply-guest-update" (lease campaign, guest patch), each answered once through its
// response file; the admission of a guest without leases; and the release of a lease that
// a crash or an earlier update left recorded. Main loop only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/GuestUpdateMemory.h"
#include "app/HostActivity.h"
#include "platform/Context.h"
#include "platform/dispatch/RunLoop.h"

namespace tavrin {

class VMController;

class HostGuestUpdates : public std::enable_shared_from_this<HostGuestUpdates> {
 public:
  // What the guest update needs of the rest of the host.
  class Host {
   public:
    virtual ~Host() = default;
    virtual bool loopbackHeld() const = 0;
    virtual bool osUpdateBusy() const = 0;
    // The guest stopped cleanly for the update: the host quits.
    virtual void quitForUpdate() = 0;
  };

  static constexpr double leaseRecoveryInterval = 3;

  // memory: the host's, shared with its controller's links.
  HostGuestUpdates(std::shared_ptr<const Context> context, std::shared_ptr<VMController> vm,
                   std::shared_ptr<HostActivity> activity, std::weak_ptr<Host> host,
                   GuestUpdateMemory memory);

  // From now on the app's two words are heard and a recorded lease is released.
  void start();
  bool started() const { return recoveryTimer_ != nullptr; }

  void prepareUpdate();
  void applyGuestUpdate();
  // Ok when the guest may be updated now, else failed with the text to show.
  void admitStandardGuest(std::function<void(Status)> callback);

 private:
  class PatchLease;
  void recoveryTick();
  void prepareStop(const std::string& nonce, bool maintenance);
  void prepareLeaseAnswered(const std::string& nonce, bool maintenance, const Status& granted);
  void applyLeaseAnswered(const std::string& nonce, const Status& granted);
  void leaseOrAdmission(const std::string& nonce, std::function<void(Status)> answered);

  const std::shared_ptr<const Context> context_;
  const std::shared_ptr<VMController> vm_;
  const std::shared_ptr<HostActivity> activity_;
  const std::weak_ptr<Host> host_;
  const GuestUpdateMemory memory_;
  std::shared_ptr<Timer> recoveryTimer_;
  // One release at a time: against a guest that hangs, the next tick waits for the last answer.
  bool leaseReleaseInFlight_ = false;
};

}  // namespace tavrin
