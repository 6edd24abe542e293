/*
 * Tests where the data folder is found, which paths follow from it, when an installed system
 * counts as present, and how a disk version is compared with a minimum. The fixture gives each
 * test its own home, and the data folder is chosen there through the app's DataHome default.
 * Lookups then run against that setting, mostly as tables of cases.
 */
#include <gtest/gtest.h>

#include "basics/TavrinShared.h"
#include "platform/foundation/UserDefaults.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

// Works on the defaults store of a temporary home, so that setting DataHome here does not reach
// the user's own settings.
class SupportDirTest : public test::HomeFixture {
 protected:
  // The data home this test program reads: the app's default, as for any program but the host.
  void dataHome(const fs::path& folder) {
    EXPECT_TRUE(UserDefaults::set(TavrinShared::appBundleID, "DataHome", folder.string()).ok());
  }
};

TEST_F(SupportDirTest, ResolvesInOrderArgumentDefaultThenApplicationSupport) {
  // The place used when neither the argument nor the default gives an absolute path.
  const fs::path fallback = home->path() / ".local/share/Tavrin MVP";
  struct Case {
    // The program's identity, its command line, the stored default if there is one, and the folder
    // that must result. A relative argument is passed over and the next source is tried, so
    // "rel/x" with "/from/default" stored gives "/from/default". "~/Tavrin" is not expanded and
    // counts as relative too.
    std::string bundleID;
    std::vector<std::string> args;
    std::optional<std::string> dataHome;
    fs::path expected;
  };
  const std::string host = TavrinShared::hostBundleID;
  std::vector<Case> cases = {
      {host, {"/x/Tavrin Host", "--tavrin-data-home", "/tmp/x"}, std::nullopt, "/tmp/x"},
      {host, {"/x/Tavrin Host", "--tavrin-data-home", "/tmp/x"}, "/from/default", "/tmp/x"},
      {host, {"/x/Tavrin Host", "--tavrin-data-home", "rel/x"}, std::nullopt, fallback},
      {host, {"/x/Tavrin Host", "--tavrin-data-home", "rel/x"}, "/from/default", "/from/default"},
      {host, {"/x/Tavrin Host", "--tavrin-data-home"}, std::nullopt, fallback},
      {host, {"/x/Tavrin Host"}, "~/Tavrin", fallback},
      {host, {"/x/Tavrin Host"}, std::nullopt, fallback},
      // Another program never honours the argument, but reads the app's default.
      {"org.example.other", {"/x/other", "--tavrin-data-home", "/tmp/x"}, "/from/default", "/from/default"},
      {TavrinShared::appBundleID, {"/x/Tavrin", "--tavrin-data-home", "/tmp/x"}, std::nullopt, fallback},
      // One spelling, whichever way it was given: the journal's "dataHome" is compared as text.
      {host, {"/x/Tavrin Host", "--tavrin-data-home", "/tmp/x/"}, std::nullopt, "/tmp/x"},
      {host, {"/x/Tavrin Host", "--tavrin-data-home", "/tmp/./y/../x//"}, std::nullopt, "/tmp/x"},
      {host, {"/x/Tavrin Host"}, "/from/default/", "/from/default"},
      {host, {"/x/Tavrin Host"}, "/from/./other/../default/.", "/from/default"},
      {host, {"/x/Tavrin Host"}, "/", "/"},
  };
  for (const auto& c : cases) {
    // Set or cleared for each case, because the store keeps its value from one case to the next.
    EXPECT_TRUE(UserDefaults::set(TavrinShared::appBundleID, "DataHome",
                                  c.dataHome ? std::optional<nlohmann::json>(*c.dataHome) : std::nullopt)
                    .ok());
    EXPECT_EQ(TavrinShared::supportDirFor(c.bundleID, c.args).string(), c.expected.string())
        << c.bundleID << " " << c.args.back() << " " << c.dataHome.value_or("");
  }
}

TEST_F(SupportDirTest, EveryLocationMovesWithTheDataHome) {
  dataHome("/tmp/x");
  EXPECT_EQ(TavrinShared::logsDir(), fs::path("/tmp/x/logs"));
  EXPECT_EQ(TavrinShared::statusFile(), fs::path("/tmp/x/host-status.json"));
  EXPECT_EQ(TavrinShared::osDir(), fs::path("/tmp/x/os"));
  EXPECT_EQ(TavrinShared::filesFolderFile(), fs::path("/tmp/x/files-folder.json"));
}

TEST_F(SupportDirTest, OsInstalledNeedsAllFourFilesAndDevShellIsExistenceOnly) {
  fs::path dh = home->path() / "dh";
  dataHome(dh);
  // Three of the four files. The missing initrd alone must keep the system from counting as
  // installed.
  for (auto f : {"manifest.json", "boot/vmlinux", "disk.img"}) writeFile(dh / "os" / f, "x");
  EXPECT_FALSE(TavrinShared::osInstalled());
  // Empty on purpose: the file has to be there, but its size does not matter.
  writeFile(dh / "os/boot/initrd", "");
  EXPECT_TRUE(TavrinShared::osInstalled());

  EXPECT_FALSE(TavrinShared::devShell());
  // An empty folder is enough to turn this on.
  fs::create_directories(dh / "dev-shell");
  EXPECT_TRUE(TavrinShared::devShell());
}

TEST(TavrinSharedURLs, AreBuiltFromThePorts) {
  EXPECT_EQ(TavrinShared::localSetupURL(), "http://127.0.0.1:48030/");
  EXPECT_EQ(TavrinShared::localHealthURL(), "http://127.0.0.1:48030/healthz");
  EXPECT_EQ(TavrinShared::localUXHealthURL(), "http://127.0.0.1:48023/tavrin/health");
}

TEST(DiskVersion, ComparesThreeNumericPiecesAgainstTheFloor) {
  struct Case {
    std::optional<std::string> version;
    std::vector<long long> floor;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"0.4.0", {0, 4, 0}, true},    {"0.10.1", {0, 4, 0}, true},    {"0.3.9", {0, 4, 0}, false},
      {"1.2.3", {1, 2}, true},       {"1.2.-3", {0, 0, 0}, false},   {"0.4", {0, 4, 0}, false},
      {"0.4.0.1", {0, 4, 0}, false}, {"0..4", {0, 0, 0}, false},     {"0.4.x", {0, 4, 0}, false},
      {"v0.4.0", {0, 4, 0}, false},  {std::nullopt, {0}, false},     {"", {}, false},
      {"+1.0.0", {0, 4, 0}, true},   {"1.0.0", {1, 0, 0, 1}, false}, {"01.2.3", {1, 2, 3}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TavrinShared::diskVersion(c.version, c.floor), c.expected) << c.version.value_or("<absent>");
}

}  // namespace
}  // namespace tavrin
