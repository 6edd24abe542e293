// tavrin-guest's maintenance shell, typed at directly: only the exact command runs.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/UniqueFd.h"
#include "guestupdate/ReleaseBundle.h"
#include "platform/foundation/Process.h"
#include "support/DataHome.h"
#include "support/HostProcess.h"
#include "support/TestEnv.h"
#include "vm/ColdBootstrapSerial.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// Boots a guest from a fresh image for each test, types into its console through a pipe and judges
// the result by the console file and the start of the disk.
class ColdShellGuest : public HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    os = home->path() / "os";
    ASSERT_TRUE(makeImage(os, "simulated", "0.3.9"));
    bundle = std::make_unique<ReleaseBundle>(home->path() / "Tavrin.app");
    bundle->write();
  }
  void TearDown() override {
    // Assigning an empty child drops the guest, and killAndReap ends it before the base teardown
    // runs, so it no longer writes to the home by then.
    guest = Process::Child();
    HomeFixture::TearDown();
  }

  // Boots the guest with its console input on a pipe the test writes and its console in a file.
  void boot(bool withPayload) {
    UniqueFd consoleFile(
        ::open((home->path() / "console.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(consoleFile);
    Process::Options options;
    options.argv = {(binDir() / "tavrin-guest").string(),
                    "boot",
                    "--kernel",
                    (os / "boot/vmlinux").string(),
                    "--initrd",
                    (os / "boot/initrd").string(),
                    "--disk",
                    (os / "disk.img").string(),
                    "--cmdline",
                    "console=hvc0 root=/dev/vda rw init=/bin/sh tavrin.dev=1 tavrin.cold=T-1"};
    // Without this share the guest has no payload, which is the case the second test needs.
    if (withPayload) {
      options.argv.push_back("--share-ro");
      options.argv.push_back("tavrin-update=" + bundle->payload().string());
    }
    options.input = Process::Stream::capture();
    options.output = options.error = Process::Stream::descriptor(consoleFile.get());
    options.whenDropped = Process::WhenDropped::killAndReap;
    auto launched = Process::launch(options);
    // A failed ASSERT leaves only boot(), not the test; the test then stops at its own check for
    // the prompt.
    ASSERT_TRUE(launched) << launched.message();
    guest = std::move(*launched);
  }
  // No newline is added, so the text must bring its own for the shell to take the line.
  void type(const std::string& text) { ASSERT_TRUE(writeAll(guest.input().get(), text)); }
  std::string console() { return readFile(home->path() / "console.log"); }
  // Searches everything since boot, so text that was printed earlier matches too.
  bool consoleHas(const std::string& s) {
    return eventually([&] { return console().find(s) != std::string::npos; }, 10);
  }
  // Reads the first 64 KiB; whatever can't be read stays as zero bytes, so a search simply finds
  // nothing there.
  std::string diskHeader() {
    std::ifstream in(os / "disk.img", std::ios::binary);
    std::string head(65536, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    return head;
  }

  fs::path os;
  std::unique_ptr<ReleaseBundle> bundle;
  Process::Child guest;
};

TEST_F(ColdShellGuest, OtherInputIsEchoedAndOnlyTheCommandRuns) {
  boot(true);
  ASSERT_TRUE(consoleHas(ColdBootstrapSerial::prompt));
  // Shares all but the last 6 characters with the real command, so a check of the beginning alone
  // would wrongly accept it.
  const std::string almost =
      ColdBootstrapSerial::command.substr(0, ColdBootstrapSerial::command.size() - 6) + "sh\n";
  type("rm -rf /\n");
  type(almost);
  // The echo followed directly by a new prompt shows that the line was handled and printed nothing
  // in between. Waiting for the later line also means the disk check below comes after both
  // inputs.
  ASSERT_TRUE(consoleHas(almost + "# "));
  EXPECT_TRUE(consoleHas("rm -rf /\n# "));
  EXPECT_EQ(diskHeader().find("coldBootstrap"), std::string::npos);
  // The command may arrive in pieces.
  type(ColdBootstrapSerial::command.substr(0, 100));
  type(ColdBootstrapSerial::command.substr(100));
  ASSERT_TRUE(consoleHas("cold-bootstrap: init with transaction T-1"));
  // Polled, because the disk record may appear later than the console message.
  EXPECT_TRUE(eventually([&] { return diskHeader().find("\"coldBootstrap\"") != std::string::npos; }, 10));
}

TEST_F(ColdShellGuest, WithoutThePayloadShareTheInitProcessDies) {
  boot(false);
  ASSERT_TRUE(consoleHas(ColdBootstrapSerial::prompt));
  type(ColdBootstrapSerial::command);
  // The guest process has to end by itself within 10 seconds, and the positive code below marks
  // that as a failure rather than a normal shutdown.
  auto status = guest.waitFor(10, test::realClock());
  ASSERT_TRUE(status);
  EXPECT_GT(status->code, 0);
  EXPECT_TRUE(consoleHas("Kernel panic - not syncing: Attempted to kill init!"));
  // The failed attempt must leave no record at the start of the disk.
  EXPECT_EQ(diskHeader().find("coldBootstrap"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::test
