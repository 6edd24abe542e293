// The bundled host and tavrin-guest as real processes on a data home whose disk is a
// legacy disk: refused without its cold transaction, booted into the maintenance shell
// with one.
#include <gtest/gtest.h>

#include <fstream>

#include "guestupdate/GuestPayload.h"
#include "guestupdate/ReleaseBundle.h"
#include "support/HostUnderTest.h"
#include "support/TestEnv.h"
#include "vm/ColdBootstrapSerial.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::eventually;
using test::readFile;
using test::writeFile;

// Goes into the transaction file and must come back twice: as tavrin.cold= on the guest's command
// line and as the coldBootstrap token in its state.
const std::string nonce = "3C2B1A00-5E4D-4F6A-8B9C-0D1E2F3A4B5C";

// Named for the loopback ports: a host that passes its guards goes on to claim them.
class LoopbackColdLaunch : public test::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(makeHost("data home", "0.3.9"));
  }
  std::string log() { return host->log(); }
  bool logHas(const std::string& s) { return host->logHas(s); }
  std::string console() { return host->console(); }
  json status() { return host->status(); }
  json guestState() { return host->guestState(); }
  // The read result is dereferenced unchecked, so the disk must be in place when this is called.
  // Each call reads again and follows whatever file is at the path at that moment.
  std::string diskIdentity() { return *TavrinDiskIdentity::read(host->disk()); }

  // Ties the transaction to the disk present at the time of the call. A disk swapped in later no
  // longer matches, so a test must write this before the swap to show the mismatch.
  void writeColdTransaction(const fs::path& app) {
    writeFile(dataHome / "updates/transaction.json", json{{"phase", "guest-activating"},
                                                          {"kind", "legacy-cold"},
                                                          {"dataHome", dataHome.string()},
                                                          {"appPath", app.string()},
                                                          {"nonce", nonce},
                                                          {"diskIdentity", diskIdentity()},
                                                          {"releaseID", "tavrin-0.5.0"}}
                                                         .dump());
  }
};

TEST_F(LoopbackColdLaunch, LegacyDiskWithoutTransactionExitsOne) {
  host->launch();
  // Waiting for the exit first makes the log final, so the check that a line is absent cannot pass
  // merely by looking too early.
  EXPECT_EQ(host->waitExit(20), 1);
  EXPECT_TRUE(logHas("Legacy disk requires explicit cold upgrade in Tavrin.app")) << log();
  EXPECT_FALSE(logHas("Tavrin Host launched"));
  EXPECT_FALSE(fs::exists(dataHome / "logs/console.log")) << "no guest was started";
}

TEST_F(LoopbackColdLaunch, LegacyDiskWithCompletionRecordBootsNormally) {
  writeFile(dataHome / "updates/legacy-complete.json", json{{"diskIdentity", diskIdentity()}}.dump());
  host->launch();
  // The absence checks below mean something only once the console has the boot's output, hence the
  // wait for "is up" before them.
  ASSERT_TRUE(eventually([&] { return console().find("is up") != std::string::npos; }, 20)) << log();
  EXPECT_FALSE(logHas("Legacy disk"));
  EXPECT_EQ(console().find("init=/bin/sh"), std::string::npos);
  EXPECT_EQ(console().find("tavrin-update"), std::string::npos);
}

TEST_F(LoopbackColdLaunch, ColdTransactionTypesTheCommandAfterTheShellPrompt) {
  const std::vector<std::pair<const char*, json>> scenarios = {
      {"plain prompt", json::object()},
      {"late prompt in two writes with carriage returns",
       {{"coldShellDelaySeconds", 1}, {"coldShellSplitPrompt", true}, {"coldShellCarriageReturns", true}}},
  };
  test::ReleaseBundle bundle(home->path() / "Applications/Tavrin.app");
  bundle.write();
  // Both scenarios share one nonce and one data home, so the guest's count carries on across
  // launches: 1 after the plain prompt, 2 after the late one.
  int boots = 0;
  for (const auto& [name, scenario] : scenarios) {
    SCOPED_TRACE(name);
    writeFile(dataHome / "os/guest-scenario.json", scenario.dump());
    writeColdTransaction(bundle.app());
    // The log and status left by the first round could otherwise satisfy the second round's checks
    // before its host had written anything.
    fs::remove(dataHome / "logs/host.log");
    fs::remove(dataHome / "host-status.json");
    {
      host->launch();
      ASSERT_TRUE(host->waitForState("running", 20)) << log() << console();
      EXPECT_TRUE(logHas("Cold bootstrap command delivered after PID1 shell readiness"));
      // The newline at the end of the searched text pins the end of the command line: nothing may
      // follow the last tavrin.dev=1.
      EXPECT_NE(console().find(
                    "Command line: console=hvc0 root=/dev/vda rw init=/bin/sh tavrin.dev=1 tavrin.cold=" +
                    nonce + " tavrin.dev=1\n"),
                std::string::npos)
          << console();
      EXPECT_NE(console().find("virtiofs: tag tavrin-update " + bundle.payload().string() + " (ro)"),
                std::string::npos);
      EXPECT_NE(console().find(ColdBootstrapSerial::command), std::string::npos)
          << "the shell saw the command";
      ASSERT_TRUE(eventually([&] { return guestState().contains("coldBootstrap"); }, 10)) << console();
      ++boots;
      EXPECT_EQ(guestState()["coldBootstrap"]["token"], nonce);
      EXPECT_EQ(guestState()["coldBootstrap"]["count"], boots);
      host->drop();
    }
  }
}

TEST_F(LoopbackColdLaunch, ReplacedDiskIsNoLongerInItsColdTransaction) {
  test::ReleaseBundle bundle(home->path() / "Applications/Tavrin.app");
  bundle.write();
  writeColdTransaction(bundle.app());
  // A copy of the (sparse) disk: same bytes, another inode.
  fs::path disk = dataHome / "os/disk.img";
  {
    // Only the first 65536 bytes are copied; growing the file to the disk's size afterwards makes
    // the rest read as zeros. The copy equals the disk as long as the disk holds nothing beyond
    // that head.
    std::ifstream in(disk, std::ios::binary);
    std::string head(65536, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    writeFile(disk.string() + ".copy", head);
    fs::resize_file(disk.string() + ".copy", fs::file_size(disk));
  }
  // The rename keeps the copy's inode, so the same path now leads to a disk whose identity differs
  // from the one already recorded in the transaction.
  fs::rename(disk.string() + ".copy", disk);
  host->launch();
  EXPECT_EQ(host->waitExit(20), 1);
  EXPECT_TRUE(logHas("Legacy disk requires explicit cold upgrade in Tavrin.app"));
}

}  // namespace
}  // namespace tavrin
