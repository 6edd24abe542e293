// The bundled host as a real process on a data home whose disk is a legacy disk.
#include <gtest/gtest.h>

#include "guestupdate/GuestPayload.h"
#include "guestupdate/ReleaseBundle.h"
#include "support/HostProcess.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ChildProcess;
using test::eventually;
using test::readFile;
using test::writeFile;

const std::string nonce = "3C2B1A00-5E4D-4F6A-8B9C-0D1E2F3A4B5C";

// Named for the loopback ports: a host that passes its guards goes on to claim them.
class LoopbackColdLaunch : public test::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    dataHome = home->path() / "data home";
    fs::path os = dataHome / "os";
    writeFile(os / "manifest.json", json{{"version", "0.3.9"}}.dump());
    writeFile(os / "boot/vmlinux", "kernel");
    writeFile(os / "boot/initrd", "initrd");
    writeFile(os / "disk.img", "disk");
  }
  std::string log() { return readFile(dataHome / "logs/host.log"); }
  bool logHas(const std::string& s) { return log().find(s) != std::string::npos; }
  std::string diskIdentity() { return *TavrinDiskIdentity::read(dataHome / "os/disk.img"); }

  fs::path dataHome;
};

TEST_F(LoopbackColdLaunch, LegacyDiskWithoutTransactionExitsOne) {
  ChildProcess host(test::hostExecutable(), test::hostArgs(dataHome));
  EXPECT_EQ(host.waitExit(20), 1);
  EXPECT_TRUE(logHas("Legacy disk requires explicit cold upgrade in Tavrin.app")) << log();
  EXPECT_FALSE(logHas("Tavrin Host launched"));
}

TEST_F(LoopbackColdLaunch, LegacyDiskWithCompletionRecordLaunches) {
  writeFile(dataHome / "updates/legacy-complete.json", json{{"diskIdentity", diskIdentity()}}.dump());
  ChildProcess host(test::hostExecutable(), test::hostArgs(dataHome));
  EXPECT_TRUE(eventually([&] { return logHas("Tavrin Host launched"); }, 20));
  EXPECT_FALSE(logHas("Legacy disk"));
}

TEST_F(LoopbackColdLaunch, LegacyDiskInsideItsColdTransactionLaunches) {
  test::ReleaseBundle bundle(home->path() / "Applications/Tavrin.app");
  bundle.write();
  writeFile(dataHome / "updates/transaction.json", json{{"phase", "guest-activating"},
                                                        {"kind", "legacy-cold"},
                                                        {"dataHome", dataHome.string()},
                                                        {"appPath", bundle.app().string()},
                                                        {"nonce", nonce},
                                                        {"diskIdentity", diskIdentity()},
                                                        {"releaseID", "tavrin-0.5.0"}}
                                                       .dump());
  ChildProcess host(test::hostExecutable(), test::hostArgs(dataHome));
  EXPECT_TRUE(eventually([&] { return logHas("Tavrin Host launched"); }, 20));
  EXPECT_FALSE(logHas("Legacy disk"));
}

}  // namespace
}  // namespace tavrin
