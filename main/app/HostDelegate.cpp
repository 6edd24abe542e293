#include "app/HostDelegate.h"

#include "app/HostWiring.h"
#include "app/TavrinBrand.h"
#include "osupdates/OSUpdates.h"
#include "platform/desktop/Application.h"
#include "vm/VMController.h"

namespace tavrin {

// The controller's and the updater's way back to the delegate.
class HostDelegate::Links : public HostWiring::ControllerLinks, public HostWiring::UpdatesLinks {
 public:
  Links(std::weak_ptr<HostDelegate> delegate, std::shared_ptr<BridgedConnections> connections,
        const GuestUpdateMemory& memory)
      : ControllerLinks(std::move(connections), memory),
        UpdatesLinks(memory),
        delegate_(std::move(delegate)) {}
  void machineChanged() override {
    if (auto d = delegate_.lock()) d->machineChanged();
  }
  Status mayStart() override {
    auto d = delegate_.lock();
    return d ? d->mayStart() : Status::OK();
  }
  // The updater holds back while other host work runs, and refreshes the menu.
  bool otherWork() const override {
    // A delegate that is gone counts as busy here, whereas mayStart answers OK in that case.
    auto d = delegate_.lock();
    return !d || d->activity_->guestUpdateBusy() || d->activity_->quitting();
  }
  void updatesChanged() override {
    if (auto d = delegate_.lock()) d->refresh();
  }

 private:
  const std::weak_ptr<HostDelegate> delegate_;
};

class HostDelegate::GuestUpdatesSide : public HostGuestUpdates::Host {
 public:
  explicit GuestUpdatesSide(std::weak_ptr<HostDelegate> delegate) : delegate_(std::move(delegate)) {}
  bool loopbackHeld() const override {
    auto d = delegate_.lock();
    return d && d->loopbackHeld();
  }
  bool osUpdateBusy() const override {
    auto d = delegate_.lock();
    return d && d->osUpdatesView_->busy();
  }
  void quitForUpdate() override {
    auto d = delegate_.lock();
    if (!d) return;
    // Set before the request, so that otherWork already holds the updater back while the
    // termination is being decided.
    d->activity_->setQuitting(true);
    d->requestTermination();
  }

 private:
  const std::weak_ptr<HostDelegate> delegate_;
};

// Moves just the terminate function out of parts; the rest must stay in place for wire, which runs
// next.
HostDelegate::HostDelegate(std::shared_ptr<const Context> context, Parts& parts)
    : context_(std::move(context)),
      activity_(parts.activity ? parts.activity : std::make_shared<HostActivity>()),
      terminate_(std::move(parts.terminate)) {}

HostDelegate::~HostDelegate() = default;

std::shared_ptr<HostDelegate> HostDelegate::make(std::shared_ptr<const Context> context, Parts parts) {
  // The constructor is private, so make_shared cannot be used. wire has to wait until the shared
  // pointer exists, because weak_from_this would be empty inside the constructor.
  std::shared_ptr<HostDelegate> delegate(new HostDelegate(std::move(context), parts));
  delegate->wire(parts);
  return delegate;
}

void HostDelegate::wire(Parts& parts) {
  bridgedConnections_ =
      parts.connections ? std::move(parts.connections) : std::make_shared<BridgedConnections>();
  if (parts.updateMemory) updateMemory_ = *parts.updateMemory;
  links_ = std::make_shared<Links>(weak_from_this(), bridgedConnections_, updateMemory_);
  vm_ = parts.controller ? std::move(parts.controller) : HostWiring::makeController(context_, links_);
  osUpdates_ = std::make_shared<OSUpdates>(
      context_->loop, updateMachineOf(vm_),
      realUpdateSystem(context_->work, context_->loop, TavrinBrand::hostName), links_);
  osUpdates_->http = context_->http;
  osUpdates_->alerts = context_->alerts;
  machine_ = parts.machine ? std::move(parts.machine) : machineOf(vm_);
  osUpdatesView_ = parts.osUpdates ? std::move(parts.osUpdates) : viewOf(osUpdates_);
  if (!parts.bridges.empty()) loopback_ = std::make_unique<HostLoopback>(std::move(parts.bridges), vm_);
  guestUpdatesSide_ = std::make_shared<GuestUpdatesSide>(weak_from_this());
  guestUpdates_ =
      std::make_shared<HostGuestUpdates>(context_, vm_, activity_, guestUpdatesSide_, updateMemory_);
  resetServices_ =
      parts.resetServices ? std::move(parts.resetServices) : std::make_shared<ResetFlow::Services>();
}

void HostDelegate::exitProcess(int status) {
  Application::exitProcess(status);
}

// No guest starts unless the ports are ours.
Status HostDelegate::mayStart() {
  return loopback_ ? loopback_->claim() : Status::OK();
}

std::string HostDelegate::statusLine() const {
  return statusLine_ ? statusLine_->title() : std::string();
}

}  // namespace tavrin
