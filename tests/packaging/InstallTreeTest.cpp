// cmake --install of this build into a fresh prefix: the bundle, the programs, the user unit,
// the desktop entries and the icons where a system looks for them, each of them accepted by
// the tool that checks its kind, and the bundle's release manifest still valid there.
#include <gtest/gtest.h>

#include <filesystem>

#include "guestupdate/TavrinRelease.h"
#include "packaging/PackagingSupport.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::Ran;
using test::readFile;

const std::string kUnitPath = "lib/systemd/user/tavrin-host.service";
const std::string kAutostartPath = "etc/xdg/autostart/org.quorvantheon.tavrin.mvp.host.desktop";
const std::string kAppEntryPath = "share/applications/org.quorvantheon.tavrin.mvp.desktop";

class InstallTree : public test::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    prefix = home->path() / "prefix with space";
    Ran r = test::installBuild(prefix, home->path());
    ASSERT_EQ(r.status, 0) << r.output;
  }
  fs::path prefix;
};

TEST_F(InstallTree, LaysOutTheBundleTheProgramsTheUnitTheEntriesAndTheIcons) {
  std::vector<std::string> expected = {"bin/tavrinctl",
                                       "bin/tavrin-app",
                                       "bin/tavrin-guest",
                                       kUnitPath,
                                       kAutostartPath,
                                       kAppEntryPath,
                                       "lib/systemd/user/default.target.wants/tavrin-host.service",
                                       "share/icons/hicolor/scalable/apps/org.quorvantheon.tavrin.mvp.svg"};
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
    expected.push_back("share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                       "/apps/org.quorvantheon.tavrin.mvp.png");
  if (fs::exists(test::binDir() / "tavrin-tray")) expected.push_back("bin/tavrin-tray");
  const auto installed = test::filesUnder(prefix);
  for (const auto& path : expected) EXPECT_TRUE(installed.count(path)) << path;

  // The bundle is the build's, file for file. tavrinctl is a copy, since run through a link
  // into the bundle it would take the bundle's identity; tavrin-guest is the host's helper.
  EXPECT_EQ(test::filesUnder(test::installedApp(prefix)), test::filesUnder(test::buildDir() / "Tavrin.app"));
  EXPECT_FALSE(fs::is_symlink(prefix / "bin/tavrinctl"));
  // The main app on PATH is the bundle's own.
  EXPECT_EQ(fs::canonical(prefix / "bin/tavrin-app"),
            fs::canonical(test::installedApp(prefix) / "Contents/MacOS/Tavrin"));
  EXPECT_EQ(fs::canonical(prefix / "bin/tavrin-guest"),
            fs::canonical(test::installedApp(prefix) /
                          "Contents/Library/LoginItems/Tavrin Host.app/Contents/Helpers/tavrin-guest"));
  // Without arguments it is the menu, which ends at once without a host (the main app would
  // wait for one).
  Ran menu = test::run({(prefix / "bin/tavrinctl").string()}, home->path(), 20);
  EXPECT_EQ(menu.status, 1) << menu.output;
  EXPECT_NE(menu.output.find("Tavrin Host is not running"), std::string::npos) << menu.output;
  // Enabled by a link into the package's own unit folder, which goes with the package.
  EXPECT_EQ(fs::read_symlink(prefix / "lib/systemd/user/default.target.wants/tavrin-host.service"),
            "../tavrin-host.service");

  // The unit and the desktop entries name the programs of this install.
  EXPECT_NE(readFile(prefix / kUnitPath).find("ExecStart=\"" + test::installedHost(prefix).string() + "\"\n"),
            std::string::npos)
      << readFile(prefix / kUnitPath);
  EXPECT_NE(readFile(prefix / kAppEntryPath).find("Exec=\"" + (prefix / "bin/tavrin-app").string() + "\"\n"),
            std::string::npos)
      << readFile(prefix / kAppEntryPath);
  EXPECT_NE(
      readFile(prefix / kAutostartPath).find("Exec=\"" + (prefix / "bin/tavrin-tray").string() + "\"\n"),
      std::string::npos)
      << readFile(prefix / kAutostartPath);

  // Only the main app loads QtWebEngine: the host and the other clients run without it.
  struct Linked {
    fs::path program;
    bool web;
  } linked[] = {{test::installedApp(prefix) / "Contents/MacOS/Tavrin", true},
                {test::installedHost(prefix), false},
                {prefix / "bin/tavrinctl", false},
                {prefix / "bin/tavrin-tray", false}};
  for (const auto& l : linked) {
    Ran elf = test::run({"readelf", "-d", l.program.string()}, home->path());
    ASSERT_EQ(elf.status, 0) << l.program << elf.output;
    EXPECT_EQ(elf.output.find("libQt6WebEngine") != std::string::npos, l.web) << l.program;
  }
}

TEST_F(InstallTree, TheReleaseManifestHoldsForTheInstalledBundle) {
  const fs::path app = test::installedApp(prefix);
  auto read = TavrinRelease::read(app);
  ASSERT_TRUE(read) << read.message();
  const TavrinRelease& release = *read;
  Status valid = release.validate(app);
  EXPECT_TRUE(valid) << valid.message();
  // Every file of the bundle but the manifest is listed, the executables among them.
  EXPECT_EQ(release.files.size() + 1, test::filesUnder(app).size());
  EXPECT_TRUE(release.files.count(TavrinRelease::hostExecutable));
  EXPECT_TRUE(release.files.count(TavrinRelease::appExecutable));

  // A changed byte in a listed file is caught there too.
  const fs::path mark =
      app / "Contents/Library/LoginItems/Tavrin Host.app/Contents/Resources/tavrin-mark-white.png";
  test::writeFile(mark, readFile(mark) + "x");
  EXPECT_FALSE(release.validate(app).ok());
}

TEST_F(InstallTree, SystemdVerifiesTheUnitWithoutAWarning) {
  if (!test::haveProgram("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed.";
  Ran r = test::run({"systemd-analyze", "--user", "verify", (prefix / kUnitPath).string()}, home->path());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "") << "any line is a warning about the unit";
}

TEST_F(InstallTree, BothDesktopEntriesValidate) {
  if (!test::haveProgram("desktop-file-validate")) GTEST_SKIP() << "desktop-file-utils is not installed.";
  for (const auto& entry : {kAutostartPath, kAppEntryPath}) {
    Ran r = test::run({"desktop-file-validate", (prefix / entry).string()}, home->path());
    EXPECT_EQ(r.status, 0) << entry << "\n" << r.output;
    EXPECT_EQ(r.output, "") << entry;
  }
}

}  // namespace
}  // namespace tavrin
