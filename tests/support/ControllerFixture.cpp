/*
 * Builds a controller test in dependency order and takes it down in reverse. SetUp prepares the
 * home, the OS files and the machine factory; makeController must come before boot, which starts
 * the controller and returns its machine.
 */
#include "support/ControllerFixture.h"

#include "app/HostWiring.h"
#include "basics/TavrinShared.h"

namespace tavrin::test {

namespace fs = std::filesystem;

void ControllerFixture::SetUp() {
  HttpFixture::SetUp();
  installOS();
  hostFacts(8, 16ull << 30, [this](const fs::path&) { return freeSpace; });
  factory = std::make_unique<FakeMachineFactory>(*ctx);
}

void ControllerFixture::TearDown() {
  // The factory's destructor still writes to the context, so it goes before the base fixture's
  // teardown.
  vm.reset();
  factory.reset();
  HttpFixture::TearDown();
}

void ControllerFixture::makeController() {
  vm = HostWiring::makeController(ctx, links);
}

std::shared_ptr<FakeMachine> ControllerFixture::boot(std::optional<double> powerOffAfter) {
  factory->next.powerOffAfter = powerOffAfter;
  // Earlier machines stay in made, so growth marks the new one.
  const size_t before = factory->made.size();
  vm->start();
  // A guest update payload is digested on a worker before the machine is made.
  loop->runUntil(
      [&] { return factory->made.size() > before || vm->state() != VMController::State::starting; });
  loop->drain();
  EXPECT_EQ(vm->state(), VMController::State::starting);
  return factory->last();
}

}  // namespace tavrin::test
