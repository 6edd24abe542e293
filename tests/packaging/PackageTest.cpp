// The Debian package of this build, made by cpack: what it holds and declares, what lintian and
// hardening-check make of it, the host run from its unpacked tree, and a real install and
// removal in a root of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "guestupdate/TavrinRelease.h"
#include "packaging/PackagingSupport.h"
#include "platform/foundation/HttpClient.h"
#include "support/HostUnderTest.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::Ran;
using test::readFile;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class LoopbackPackage : public test::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    if (!test::haveProgram("dpkg-deb") || !test::haveProgram("dpkg-shlibdeps"))
      GTEST_SKIP() << "dpkg-dev is not installed.";
    arch = trimmed(test::run({"dpkg", "--print-architecture"}, home->path()).output);
  }
  // The build's own step, as a person runs it after building; settings for cpack besides.
  void makePackage(const std::vector<std::string>& settings = {}) {
    std::vector<std::string> argv = {TAVRIN_CPACK_COMMAND,
                                     "-G",
                                     "DEB",
                                     "--config",
                                     (test::buildDir() / "CPackConfig.cmake").string(),
                                     "-B",
                                     (home->path() / "out").string()};
    for (const auto& setting : settings) argv.insert(argv.end(), {"-D", setting});
    Ran r = test::run(argv, home->path(), 300);
    ASSERT_EQ(r.status, 0) << r.output;
    deb = home->path() / "out" / ("tavrin_" TAVRIN_VERSION "_" + arch + ".deb");
    ASSERT_TRUE(fs::exists(deb)) << r.output;
  }
  std::string field(const std::string& name) {
    return trimmed(test::run({"dpkg-deb", "-f", deb.string(), name}, home->path()).output);
  }
  std::string arch;
  fs::path deb;
};

TEST_F(LoopbackPackage, HoldsTheInstallLayoutAndItsHostRunsFromTheUnpackedTree) {
  ASSERT_NO_FATAL_FAILURE(makePackage());
  // The libraries' packages come from the binaries; the programs the host runs are named.
  const std::string depends = field("Depends");
  // The main app's web view comes with its own: the host and the tray do not link it.
  for (const char* p : {"libc6", "libcurl4", "libplist3", "libqt6webenginewidgets6", "zip", "sqlite3"})
    EXPECT_NE(depends.find(p), std::string::npos) << p << " in " << depends;
  const std::string recommends = field("Recommends");
  for (const std::string& p : std::vector<std::string>{"qemu-system-x86", "linux-image-" + arch, "cpio"})
    EXPECT_NE(recommends.find(p), std::string::npos) << p << " in " << recommends;
  EXPECT_EQ(field("Suggests"), "binutils");

  // No maintainer script starts or stops a user's host.
  const fs::path control = home->path() / "control";
  ASSERT_EQ(test::run({"dpkg-deb", "-e", deb.string(), control.string()}, home->path()).status, 0);
  for (const char* script : {"preinst", "postinst", "prerm", "postrm"}) {
    const std::string text = readFile(control / script);
    for (const char* word : {"systemctl", "deb-systemd-invoke", "kill"})
      EXPECT_EQ(text.find(word), std::string::npos) << script << " runs " << word;
  }

  EXPECT_EQ(readFile(control / "conffiles"), "/etc/xdg/autostart/org.quorvantheon.tavrin.mvp.host.desktop\n");

  // Exactly what cmake --install puts under /usr (and /etc).
  const fs::path root = home->path() / "root", staged = home->path() / "staged";
  ASSERT_EQ(test::run({"dpkg-deb", "-x", deb.string(), root.string()}, home->path()).status, 0);
  Ran install = test::installBuild("/usr", home->path(), staged);
  ASSERT_EQ(install.status, 0) << install.output;
  EXPECT_EQ(test::filesUnder(root), test::filesUnder(staged));
  EXPECT_NE(
      readFile(root / "usr/lib/systemd/user/tavrin-host.service")
          .find("ExecStart=\"/usr/lib/tavrin/Tavrin.app/Contents/Library/LoginItems/Tavrin Host.app/Contents/"
                "MacOS/Tavrin Host\"\n"),
      std::string::npos);

  const fs::path app = test::installedApp(root / "usr");
  auto release = TavrinRelease::read(app);
  ASSERT_TRUE(release) << release.message();
  Status valid = release->validate(app);
  EXPECT_TRUE(valid) << valid.message();

  ASSERT_NO_FATAL_FAILURE(makeHost());
  fs::remove_all(dataHome / "os");
  host->useInstalled(root / "usr");
  ASSERT_TRUE(host->makeImage("1.0.0")) << readFile(home->path() / "make-image.out");
  ASSERT_TRUE(host->launchAndWaitRunning()) << host->log();
  HttpRequest get;
  get.url = "http://127.0.0.1:48023/tavrin/health";
  get.timeout = 10;
  auto answer = performHttp(get);
  EXPECT_EQ(answer.status, 200) << answer.transport.message();
  EXPECT_EQ(host->ctl({"post", "quit"}), 0);
  EXPECT_EQ(host->waitExit(60), 0) << host->log();
}

// What the release build's package is: small, and hardened as Debian's flags make programs.
TEST_F(LoopbackPackage, AReleaseBuildsPackageIsStrippedSmallAndHardened) {
  if (!TAVRIN_HARDENED)
    GTEST_SKIP() << "This build is not hardened (a sanitizer or a debug build): configure a release build "
                    "with -DTAVRIN_TESTS=ON to check its package.";
  if (!test::haveProgram("hardening-check")) GTEST_SKIP() << "devscripts (hardening-check) is not installed.";
  ASSERT_NO_FATAL_FAILURE(makePackage({"CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF"}));
  // Without the main app's QtWebEngine, a dependency and not a part.
  EXPECT_LE(fs::file_size(deb), 5u * 1000 * 1000);
  const fs::path root = home->path() / "root";
  ASSERT_EQ(test::run({"dpkg-deb", "-x", deb.string(), root.string()}, home->path()).status, 0);
  // Control-flow marks are left out of the check: this distribution's own C start files carry
  // none, so no program linked here has them.
  int programs = 0;
  for (const auto& path : test::filesUnder(root)) {
    const fs::path file = root / path;
    if (fs::is_symlink(file) || readFile(file).rfind("\x7f"
                                                     "ELF",
                                                     0) != 0)
      continue;
    ++programs;
    Ran check = test::run({"hardening-check", "--nocfprotection", file.string()}, home->path());
    EXPECT_EQ(check.status, 0) << check.output;
    Ran sections = test::run({"readelf", "--section-headers", file.string()}, home->path());
    EXPECT_EQ(sections.output.find(".debug_info"), std::string::npos) << path;
  }
  EXPECT_GE(programs, 4);
}

TEST_F(LoopbackPackage, LintianFindsNoErrorAndNoWarning) {
  if (!test::haveProgram("lintian")) GTEST_SKIP() << "lintian is not installed.";
  ASSERT_NO_FATAL_FAILURE(makePackage());
  Ran r = test::run({"lintian", "--pedantic", "--display-info", "--tag-display-limit", "0", deb.string()},
                    home->path(), 300);
  EXPECT_EQ(r.status, 0) << r.output;
  for (const char* kind : {"\nE: ", "\nW: "})
    EXPECT_EQ(("\n" + r.output).find(kind), std::string::npos) << r.output;
  // Only pedantic notes it was told about (with their reasons in the override file) are left.
  EXPECT_EQ(r.output.find("unused-override"), std::string::npos) << r.output;
}

TEST_F(LoopbackPackage, InstallsAndRemovesInAThrowAwayRootLeavingTheUsersFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "Installing into a root of the test's own needs root.";
  // The dependencies are not this test's concern (dpkg is told to let them be in an empty
  // root): the package is made without their slow computation.
  ASSERT_NO_FATAL_FAILURE(makePackage({"CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF"}));
  const fs::path root = home->path() / "root";
  for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "var/log"})
    fs::create_directories(root / d);
  test::writeFile(root / "var/lib/dpkg/status", "");
  // A user's data home, files folder and defaults.
  const std::map<std::string, std::string> usersFiles = {
      {"home/ann/.local/share/Tavrin MVP/os/disk.img", "disk"},
      {"home/ann/.local/share/Tavrin MVP/logs/host.log", "log"},
      {"home/ann/Tavrin/notes.txt", "notes"},
      {"home/ann/.config/org.quorvantheon.tavrin.mvp/defaults.json", "{}"},
      {"home/ann/.config/org.quorvantheon.tavrin.mvp.host/defaults.json", "{}"}};
  for (const auto& [path, bytes] : usersFiles) test::writeFile(root / path, bytes);
  auto dpkg = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"dpkg", "--root=" + root.string(), "--force-depends"});
    return test::run(args, home->path(), 120);
  };

  Ran installed = dpkg({"--install", deb.string()});
  ASSERT_EQ(installed.status, 0) << installed.output;
  Ran listed = dpkg({"--listfiles", "tavrin"});
  ASSERT_EQ(listed.status, 0) << listed.output;
  std::vector<fs::path> packaged;
  for (size_t at = 0, end; (end = listed.output.find('\n', at)) != std::string::npos; at = end + 1) {
    fs::path p = root / listed.output.substr(at + 1, end - at - 1);
    if (fs::is_symlink(p) || fs::is_regular_file(p)) packaged.push_back(p);
  }
  EXPECT_GT(packaged.size(), 20u);
  EXPECT_TRUE(fs::exists(root / "usr/lib/tavrin/Tavrin.app/Contents/Resources/tavrin-release.json"));

  // Removal takes every file but the autostart entry, a conffile that purging takes.
  const fs::path conffile = root / "etc/xdg/autostart/org.quorvantheon.tavrin.mvp.host.desktop";
  Ran removed = dpkg({"--remove", "tavrin"});
  ASSERT_EQ(removed.status, 0) << removed.output;
  for (const auto& p : packaged)
    EXPECT_EQ(fs::exists(fs::symlink_status(p)), p == conffile) << p << " outlived the package";
  EXPECT_EQ(dpkg({"--purge", "tavrin"}).status, 0);
  EXPECT_FALSE(fs::exists(conffile));

  // Nothing is left but the package database and the user's files, which are as they were.
  std::set<std::string> left;
  for (const auto& p : test::filesUnder(root))
    if (p.rfind("var/", 0) != 0) left.insert(p);
  std::set<std::string> users;
  for (const auto& [path, bytes] : usersFiles) {
    users.insert(path);
    EXPECT_EQ(readFile(root / path), bytes) << path;
  }
  EXPECT_EQ(left, users);
}

}  // namespace
}  // namespace tavrin
