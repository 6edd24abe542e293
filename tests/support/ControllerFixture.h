#pragma once
// A machine controller on the virtual loop: an installed OS image (installOS), a fake machine
// factory, a synchronous fake HTTP client (HttpFixture: readiness probes never reach a real
// port, where another suite may serve) and the free space the test sets.
#include <memory>
#include <optional>
#include <string>

#include "app/HostWiring.h"
#include "support/DataHome.h"
#include "support/FakeHttp.h"
#include "support/FakeMachine.h"
#include "support/TestEnv.h"
#include "vm/VMController.h"

namespace tavrin::test {

// The host's links, with the calls a test replaces; an unset one answers as the host does.
class FixtureLinks : public HostWiring::ControllerLinks {
 public:
  std::function<void()> changed;
  std::function<Status()> blocker;
  std::function<std::optional<std::filesystem::path>()> payload;
  std::function<bool()> needsDigest;
  void machineChanged() override {
    if (changed) changed();
  }
  Status mayStart() override { return blocker ? blocker() : Status::OK(); }
  std::optional<std::filesystem::path> guestUpdatePayload() override {
    return payload ? payload() : ControllerLinks::guestUpdatePayload();
  }
  bool guestUpdatePayloadNeedsDigest() override {
    return needsDigest ? needsDigest() : ControllerLinks::guestUpdatePayloadNeedsDigest();
  }
};

class ControllerFixture : public HttpFixture {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The controller, wired as the host wires it, with links.
  void makeController();
  // Starts a boot whose guest answers the power-off after powerOffAfter seconds.
  std::shared_ptr<FakeMachine> boot(std::optional<double> powerOffAfter = 5);

  std::unique_ptr<FakeMachineFactory> factory;
  std::shared_ptr<FixtureLinks> links = std::make_shared<FixtureLinks>();
  std::shared_ptr<VMController> vm;
  std::optional<int64_t> freeSpace = 50'000'000'000;
};

}  // namespace tavrin::test
