#pragma once
// The one guest machine of the host process: its published state (host-status.json),
// each boot's machine object and socket device, starting, stopping, pausing and the
// disk-space watch. Main loop only; every callback it installs holds it weakly.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "basics/MachineState.h"
#include "platform/Context.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/virtualization/VirtioSocket.h"
#include "platform/virtualization/VirtualMachine.h"
#include "vm/ColdSerialSession.h"
#include "vm/DiskSpaceWatch.h"
#include "vm/GuestPatchRun.h"
#include "vm/GuestRequests.h"
#include "vm/Readiness.h"
#include "vm/StopSequence.h"

namespace tavrin {

class VMController : public VirtualMachineDelegate,
                     public VirtioSocketListenerDelegate,
                     public std::enable_shared_from_this<VMController>,
                     public DiskSpaceWatch::Guest,
                     public StopSequence::Owner,
                     public GuestPatchRun::Owner,
                     public ColdSerialSession::Console {
 public:
  using State = MachineState;

  // What the rest of the host gives the machine, wired by the app; each call's default gives
  // nothing.
  class Links {
   public:
    virtual ~Links() = default;
    // After every state assignment.
    virtual void machineChanged() {}
    // The loopback claim: failed, with the text, when the host cannot hold its loopback ports.
    virtual Status mayStart() { return Status::OK(); }
    // Cuts every bridged loopback connection (before a boot and whenever the guest stops).
    virtual void cutBridgedConnections() {}
    // The next boot's cold transaction token and guest update payload folder. The payload
    // is also asked for on a worker thread.
    virtual std::optional<std::string> coldBootstrapToken() { return std::nullopt; }
    virtual std::optional<std::filesystem::path> guestUpdatePayload() { return std::nullopt; }
    // True when guestUpdatePayload would digest the whole release: start() then runs it on a
    // worker first, so the main loop never waits for it.
    virtual bool guestUpdatePayloadNeedsDigest() { return false; }
    // Records for the main app that a clean stop failed, with the reason.
    virtual void recordStopFailure(const std::string&) {}
  };
  // The text written to the status file: the case name.
  static const char* rawValue(State state);

  static constexpr int64_t minFreeToStart = 2'000'000'000;
  static constexpr int64_t minFreeRunning = 1'000'000'000;
  static constexpr double maintenanceStopBudget = 240;
  static constexpr double defaultStopBudget = 90;
  static constexpr double diskWatchInterval = 30;

  // Sets the state from whether the OS image is installed; writes no file. Without links the
  // machine reaches nothing else.
  explicit VMController(std::shared_ptr<const Context> context, std::shared_ptr<Links> links = nullptr);
  ~VMController() override;

  State state() const { return state_; }
  const std::shared_ptr<const Context>& context() const { return ctx_; }
  // Every assignment, even of the same value, rewrites host-status.json and then tells the
  // links' machineChanged.
  void setState(State state);
  const std::optional<std::string>& loopback() const { return loopback_; }
  // Rewrites the status file; does not tell machineChanged.
  void setLoopback(std::optional<std::string> value);
  // Requests the guest sends on the host link besides "open-url". Before the first boot.
  void setGuestRequestHandlers(GuestRequests::Handlers handlers);

  const std::shared_ptr<VirtualMachine>& vm() const { return vm_; }
  const std::shared_ptr<VirtioSocketDevice>& socketDevice() const { return socketDevice_; }
  std::optional<double> bootStartedAt() const { return bootStartedAt_; }
  std::optional<double> readyAt() const { return readyAt_; }
  const std::optional<std::string>& lastError() const { return lastError_; }
  // The console typist of a cold maintenance boot; null otherwise.
  const ColdBootstrapSerial* coldSerial() const { return coldSerial_.serial(); }
  // readyAt minus bootStartedAt when both are set.
  std::optional<double> bootSeconds() const;
  bool canTerminateWithoutStopping() const;
  // Available bytes on the volume of the OS image folder; absent when unreadable.
  std::optional<int64_t> freeBytes() const override;

  void start();
  // One command on the guest control port; the completion runs on the main loop with the
  // answer, or failed when the exchange failed (also at once when no guest runs).
  void control(const std::string& command, double timeout,
               std::function<void(Result<std::string> answer)> completion);
  void control(const std::string& command, std::function<void(Result<std::string> answer)> completion) {
    control(command, 60, std::move(completion));
  }
  // Guest connections on the host link port that have not been answered yet.
  const std::vector<std::shared_ptr<VirtioSocketConnection>>& heldConnections() const {
    return heldConnections_;
  }
  // Runs the guest patch in the running guest's developer shell; the completion gets the
  // receipt, or a failure, once, on the main loop. deadline (the loop's uptime) bounds the
  // connect retries of a cold boot; runGuestPatch(completion) allows 90 seconds.
  void runGuestPatch(double deadline, std::function<void(Result<nlohmann::json> receipt)> completion);
  void runGuestPatch(std::function<void(Result<nlohmann::json> receipt)> completion);
  void stop(std::function<void()> completion);
  void stop(bool forceOnTimeout, double budget, std::function<void()> onTimeout,
            std::function<void()> completion);
  void restart();
  void pause(std::function<void(bool)> completion);
  void resume(std::function<void(bool)> completion);

  // The machine's delegate calls; the work is moved to the main loop.
  void guestDidStop(VirtualMachine* machine) override;
  void didStopWithError(VirtualMachine* machine, const std::string& error) override;
  // Connections the guest opens to the host link port.
  bool shouldAcceptNewConnection(std::shared_ptr<VirtioSocketConnection> connection) override;

  // The validated configuration of the next boot, or why not. Logs; truncates console.log.
  Result<VirtualMachineConfiguration> makeConfiguration();

 private:
  void writeStatus();
  void fail(const std::string& message);
  void digestPayloadThenStart();
  void startCompleted(const std::shared_ptr<VirtualMachine>& machine, const Status& started);
  void finish(const std::shared_ptr<StopSequence>& run);
  // The stop sequence's, the disk watch's and the cold console's calls.
  void machineDown(const std::shared_ptr<StopSequence>& run) override { finish(run); }
  void recordStopFailure(const std::string& error) override { links_->recordStopFailure(error); }
  bool guestUp() const override { return state_ == State::starting || state_ == State::running; }
  bool stillWaitingForShell(const std::shared_ptr<VirtualMachine>& machine) const override;
  void shellCommandDelivered() override;
  void shellFailed(const std::string& message) override;
  void handleGuestDidStop(const std::shared_ptr<VirtualMachine>& machine);
  void handleStopWithError(const std::shared_ptr<VirtualMachine>& machine, const std::string& error);
  void diskSpaceLow(int64_t freeBytes) override;
  // The guest patch's calls.
  bool coldGuest() const override;
  WorkQueues& patchWork() override { return *ctx_->work; }
  void retryGuestPatch(double deadline, GuestPatchRun::Completion completion) override {
    runGuestPatch(deadline, std::move(completion));
  }
  void holdConnection(const std::shared_ptr<VirtioSocketConnection>& connection) override {
    heldConnections_.push_back(connection);
  }
  void releaseConnection(const std::shared_ptr<VirtioSocketConnection>& connection) override;

  // Readiness (the health probes through the bridges) begins here after a normal boot.
  void waitUntilReady(std::optional<double> since);
  // Cuts every bridged loopback connection before a boot and whenever the guest stops.
  void dropBridgedConnections();

  // The cold maintenance boot's serial console.
  void waitForColdShell(const std::shared_ptr<VirtualMachine>& machine);

  RunLoop& loop() const { return *ctx_->loop; }

  std::shared_ptr<const Context> ctx_;
  const std::shared_ptr<Links> links_;
  State state_ = State::stopped;
  std::shared_ptr<VirtualMachine> vm_;
  std::shared_ptr<VirtioSocketDevice> socketDevice_;
  // A start waiting for the payload digest, by ticket (a stop meanwhile voids it), and the
  // digest's outcome for the boot that follows.
  bool digesting_ = false;
  uint64_t startTicket_ = 0;
  std::optional<std::optional<std::filesystem::path>> digestedPayload_;
  std::optional<double> bootStartedAt_;
  std::optional<double> readyAt_;
  std::optional<std::string> lastError_;
  std::optional<std::string> loopback_;
  // The machine of the latest boot, as it names itself; kept after it stops, like the boot's times.
  std::string machineName_;
  std::unique_ptr<DiskSpaceWatch> diskWatch_;
  // Owned here, so its hooks may use this controller.
  ReadinessWait readiness_{ctx_};
  std::shared_ptr<StopSequence> stopCompletion_;
  std::vector<std::shared_ptr<VirtioSocketConnection>> heldConnections_;
  // Host link connections whose request has not come yet, oldest first.
  std::deque<std::shared_ptr<GuestRequests::Waiting>> waitingRequests_;
  void answerGuest(const std::shared_ptr<VirtioSocketConnection>& connection,
                   std::optional<std::string> request);
  ColdSerialSession coldSerial_{ctx_->loop, *this};
  // Shared with the worker threads that serve host link connections.
  std::shared_ptr<const GuestRequests::Handlers> guestRequests_ = std::make_shared<GuestRequests::Handlers>();
};

}  // namespace tavrin
