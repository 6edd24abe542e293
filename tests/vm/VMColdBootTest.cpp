// A cold maintenance boot through the controller on virtual time with the fake machine:
// its configuration, the wait for the shell's shellPrompt, the command, and stopping it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "app/HostWiring.h"
#include "basics/TavrinShared.h"
#include "guestupdate/GuestPayload.h"
#include "guestupdate/ReleaseBundle.h"
#include "guestupdate/TavrinUpdate.h"
#include "platform/foundation/HostFacts.h"
#include "platform/foundation/HttpClient.h"
#include "support/ControllerFixture.h"
#include "support/FakeHttp.h"
#include "support/FakeMachine.h"
#include "support/TestEnv.h"
#include "vm/ColdBootstrapSerial.h"
#include "vm/VMController.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using State = VMController::State;

// Goes into the journal as the nonce and is expected back on the kernel command line as
// tavrin.cold.
const std::string token = "9A1C2E3F-4B5D-4E6F-8A7B-1C2D3E4F5A6B";
// Ends in the root prompt "# " with no newline after it, so a wait that looked at whole lines only
// would never see it.
const std::string shellPrompt = "/bin/sh: 0: can't access tty; job control turned off\n# ";

// Prepares an installed system with a cold transaction in its journal, so a boot becomes the
// maintenance boot. The tests then play the guest: they append to console.log what its shell would
// print, move the clock, and read what the host has typed.
class VMColdBoot : public ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    installOS(R"({"version":"0.3.9","cmdline":"console=hvc0 root=/dev/vda ro"})");
    bundle = std::make_unique<ReleaseBundle>(home->path() / "Applications/Tavrin.app");
    bundle->write();
    // Comes after the install and the bundle, because the journal records the disk's identity and
    // the app's path.
    writeJournal("legacy-cold");
    makeController();
  }

  void writeJournal(const std::string& kind) {
    json j = {{"phase", "guest-activating"},       {"dataHome", TavrinShared::supportDir().string()},
              {"appPath", bundle->app().string()}, {"nonce", token},
              {"releaseID", "tavrin-0.5.0"},       {"diskIdentity", TavrinShared::diskIdentity()}};
    // An empty kind leaves the field out, which makes the transaction an ordinary one.
    if (!kind.empty()) j["kind"] = kind;
    EXPECT_TRUE(TavrinUpdate::write(j, TavrinUpdate::journal(), *links->memory().reportedFolders).ok());
  }

  std::shared_ptr<FakeMachine> boot() { return ControllerFixture::boot(1); }

  void console(const std::string& text) {
    // Appends as a running guest would. The stream closes on return, so the text is in the file
    // before the loop runs again.
    std::ofstream out(TavrinShared::logsDir() / "console.log", std::ios::binary | std::ios::app);
    out << text;
  }

  // What the guest reads on its console input, without blocking.
  static std::string typed(const std::shared_ptr<FakeMachine>& machine) {
    auto& reading = machine->configuration.serialPorts.at(0).reading;
    if (!reading) return "<no console input>";
    // This is the descriptor the guest's input comes from, so reading it uses the bytes up: a
    // second call gives only what was typed since the first. Once it does not block, an empty
    // input makes read fail and ends the loop.
    int fd = reading->fileDescriptor();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  std::string hostLog() { return readFile(TavrinShared::logsDir() / "host.log"); }
  json status() { return json::parse(readFile(TavrinShared::statusFile()), nullptr, false); }

  std::unique_ptr<ReleaseBundle> bundle;
};

TEST_F(VMColdBoot, ConfigurationOfColdAndOrdinaryTransactions) {
  struct Case {
    const char* kind;
    std::string commandLine;
    bool consoleInput;
  };
  // The installed command line says "ro". The cold boot turns that into "rw" and adds the shell as
  // init and the token; the ordinary transaction keeps "ro" and gets the name servers instead.
  const Case cases[] = {
      {"legacy-cold",
       "console=hvc0 root=/dev/vda rw init=/bin/sh tavrin.dev=1 tavrin.cold=" + token + " tavrin.dev=1",
       true},
      {"", "console=hvc0 root=/dev/vda ro nameserver=1.1.1.1 nameserver=9.9.9.9 tavrin.dev=1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    writeJournal(c.kind);
    // The fixture's controller was made while the cold journal was in place, so each case makes
    // its own after writing its journal.
    vm = HostWiring::makeController(ctx);
    auto config = vm->makeConfiguration().value();
    EXPECT_EQ(config.bootLoader.commandLine, c.commandLine);
    ASSERT_EQ(config.directorySharingDevices.size(), 1u) << "the payload is the only share";
    EXPECT_EQ(config.directorySharingDevices[0].tag, "tavrin-update");
    EXPECT_EQ(config.directorySharingDevices[0].directory, bundle->payload());
    EXPECT_TRUE(config.directorySharingDevices[0].readOnly);
    ASSERT_EQ(config.serialPorts.size(), 1u);
    // Only the cold boot has a command to type, so only it gets a console input and the object
    // that watches for the prompt.
    EXPECT_EQ(config.serialPorts[0].reading != nullptr, c.consoleInput);
    EXPECT_EQ(vm->coldSerial() != nullptr, c.consoleInput);
  }
}

TEST_F(VMColdBoot, CommandTypedAfterThePromptMakesItRunning) {
  // A prompt left from an earlier boot would end the wait at once and send the command too early,
  // so the boot has to empty the file before the wait looks at it.
  console("stale output of the previous boot\n" + shellPrompt);
  auto machine = boot();
  EXPECT_EQ(readFile(TavrinShared::logsDir() / "console.log"), "")
      << "every boot starts with an empty console";
  console("[    0.000000] Linux version 6.1.0\r\n");
  loop->advance(3);
  EXPECT_EQ(vm->state(), State::starting);
  EXPECT_EQ(typed(machine), "");
  // The line ends in \r\n, as terminal output does, so finding the prompt must not depend on a
  // bare \n.
  console("/bin/sh: 0: can't access tty; job control turned off\r\n# ");
  loop->advance(0.1);
  EXPECT_EQ(vm->state(), State::running);
  EXPECT_EQ(status()["state"], "running");
  EXPECT_NE(hostLog().find("Cold bootstrap command delivered after PID1 shell readiness"), std::string::npos);
  EXPECT_EQ(typed(machine), ColdBootstrapSerial::command);
  // The wait has to take its timers with it: a deadline left behind could still report an error at
  // 60 seconds, on a machine that is running.
  EXPECT_EQ(loop->pendingTimers(), 1u) << "only the disk watch is left";

  // Delivered: a stop is an ordinary clean stop with the power-off request.
  bool completed = false;
  vm->stop([&] { completed = true; });
  loop->advance(2);
  EXPECT_TRUE(machine->poweroffReceived);
  EXPECT_EQ(machine->stopCalls, 0);
  EXPECT_TRUE(completed);
  EXPECT_EQ(vm->state(), State::stopped);
  // The object belongs to one boot and is gone once that boot has stopped.
  EXPECT_EQ(vm->coldSerial(), nullptr);
}

TEST_F(VMColdBoot, NoPromptWithinSixtySecondsIsAnErrorWithTheMachineLeftRunning) {
  auto machine = boot();
  console("[    1.0] booting\n");
  // 59.8 seconds is inside the limit of 60, and 59.8 + 0.4 = 60.2 is past it.
  loop->advance(59.8);
  EXPECT_EQ(vm->state(), State::starting);
  loop->advance(0.4);
  EXPECT_EQ(vm->state(), State::error);
  EXPECT_EQ(vm->lastError(), "Cold bootstrap shell readiness timed out; no command sent");
  EXPECT_EQ(status()["error"], "Cold bootstrap shell readiness timed out; no command sent");
  EXPECT_NE(hostLog().find("Cold bootstrap shell readiness timed out; no command sent"), std::string::npos);
  EXPECT_EQ(vm->vm(), machine) << "the machine keeps running";
  // The prompt does come, only too late: the guest has been reported as never commanded, and five
  // more seconds must not change that.
  console(shellPrompt);
  loop->advance(5);
  EXPECT_EQ(typed(machine), "") << "nothing is ever typed after the deadline";

  bool completed = false;
  // With no command delivered, the stop sends no power-off request and goes straight to the
  // machine. Draining the loop is therefore enough, with no time to pass.
  vm->stop([&] { completed = true; });
  loop->drain();
  EXPECT_NE(hostLog().find("maintenance boot never received its command; stopping it directly"),
            std::string::npos);
  EXPECT_EQ(machine->stopCalls, 1);
  EXPECT_FALSE(machine->poweroffReceived);
  EXPECT_TRUE(completed);
  EXPECT_EQ(vm->state(), State::stopped);
}

TEST_F(VMColdBoot, StopWhileWaitingStopsTheMachineDirectlyAndTypesNothing) {
  auto machine = boot();
  loop->advance(1);
  // A stop may come without a completion.
  vm->stop(nullptr);
  EXPECT_EQ(vm->state(), State::stopping);
  // The prompt appears after the stop began and before the loop runs again, so the wait could now
  // succeed; the stop has to win.
  console(shellPrompt);
  loop->advance(1);
  EXPECT_EQ(machine->stopCalls, 1);
  EXPECT_FALSE(machine->poweroffReceived);
  EXPECT_EQ(vm->state(), State::stopped);
  EXPECT_EQ(typed(machine), "");
  EXPECT_EQ(hostLog().find("Cold bootstrap command delivered"), std::string::npos);
}

TEST_F(VMColdBoot, GuestStoppingByItselfEndsTheWait) {
  auto machine = boot();
  machine->guestPowersOff();
  loop->drain();
  EXPECT_EQ(vm->state(), State::stopped);
  EXPECT_EQ(vm->coldSerial(), nullptr);
  console(shellPrompt);
  // Goes past the 60-second deadline, so neither the late prompt nor the timeout may move the
  // controller out of stopped.
  loop->advance(70);
  EXPECT_EQ(vm->state(), State::stopped);
  // The shared start of both messages, delivered and timed out, so this rules out either.
  EXPECT_EQ(hostLog().find("Cold bootstrap"), std::string::npos);
}

TEST_F(VMColdBoot, ReplacedDiskBootsNormally) {
  fs::path disk = TavrinShared::osDir() / "disk.img";
  // The copy has the same bytes and takes the same path, yet it is another file. The identity that
  // SetUp put in the journal no longer fits it, so the boot must leave the transaction aside: no
  // shell as init, no payload share, nothing to type.
  fs::copy_file(disk, disk.string() + ".new");
  fs::rename(disk.string() + ".new", disk);
  auto machine = boot();
  EXPECT_EQ(vm->coldSerial(), nullptr);
  EXPECT_EQ(machine->configuration.bootLoader.commandLine.find("init=/bin/sh"), std::string::npos);
  EXPECT_TRUE(machine->configuration.directorySharingDevices.empty());
}

}  // namespace
}  // namespace tavrin::test
