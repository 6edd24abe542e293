// cmake --install of this build into a fresh prefix: the bundle, the programs, the user unit,
// the desktop entries, the icons, the manual pages, the metainfo and the completion where a
// system looks for them, each of them accepted by the tool that checks its kind; the programs
// stripped, answering --help and --version, and the bundle's release manifest still valid.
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
const std::string kMetainfoPath = "share/metainfo/org.quorvantheon.tavrin.mvp.metainfo.xml";
const std::vector<std::string> kManPages = {"tavrinctl", "tavrin-tray", "tavrin-app", "tavrin-guest",
                                            "tavrin-host"};

// Standard output and standard error apart.
struct Streams {
  int status = -100;
  std::string out, err;
};
Streams runApart(const std::vector<std::string>& argv, const fs::path& scratch,
                 const std::vector<std::string>& env = {}) {
  const fs::path err = scratch / "stderr.txt";
  std::vector<std::string> shell = {"/bin/sh", "-c", "err=$1; shift; exec \"$@\" 2>\"$err\"", "sh",
                                    err.string()};
  shell.insert(shell.end(), argv.begin(), argv.end());
  Ran r = test::run(shell, scratch, 30, env);
  Streams s{r.status, r.output, readFile(err)};
  fs::remove(err);
  return s;
}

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
                                       "bin/tavrin-tray",
                                       kUnitPath,
                                       kAutostartPath,
                                       kAppEntryPath,
                                       "lib/systemd/user/tavrin-host-enable.service",
                                       "lib/systemd/user/default.target.wants/tavrin-host-enable.service",
                                       "share/icons/hicolor/scalable/apps/org.quorvantheon.tavrin.mvp.svg",
                                       kMetainfoPath,
                                       "share/bash-completion/completions/tavrinctl",
                                       "share/doc/tavrin/copyright",
                                       "share/doc/tavrin/changelog.gz"};
  for (const auto& page : kManPages) expected.push_back("share/man/man1/" + page + ".1.gz");
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
    expected.push_back("share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                       "/apps/org.quorvantheon.tavrin.mvp.png");
  const auto installed = test::filesUnder(prefix);
  for (const auto& path : expected) EXPECT_TRUE(installed.count(path)) << path;

  // The bundle is the build's, file for file. Each program is shipped once: tavrinctl as a
  // file of its own, the main app and tavrin-guest (the host's helper) as links into the bundle.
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
  // The one-shot that enables the host in each user's own configuration is enabled by a link
  // in the package's own unit folder, which goes with the package.
  EXPECT_EQ(fs::read_symlink(prefix / "lib/systemd/user/default.target.wants/tavrin-host-enable.service"),
            "../tavrin-host-enable.service");
  EXPECT_FALSE(
      fs::exists(fs::symlink_status(prefix / "lib/systemd/user/default.target.wants/tavrin-host.service")));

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

  // It holds for the files as stripped: what the build made still has its symbol table.
  if (test::haveProgram("readelf")) {
    for (const fs::path& root : {app, test::buildDir() / "Tavrin.app"}) {
      Ran sections = test::run(
          {"readelf", "--section-headers", (root / TavrinRelease::hostExecutable).string()}, home->path());
      EXPECT_EQ(sections.output.find(".symtab") == std::string::npos, root == app) << root;
    }
  }

  // A changed byte in a listed file is caught there too.
  const fs::path mark =
      app / "Contents/Library/LoginItems/Tavrin Host.app/Contents/Resources/tavrin-mark-white.png";
  test::writeFile(mark, readFile(mark) + "x");
  EXPECT_FALSE(release.validate(app).ok());
}

TEST_F(InstallTree, SystemdVerifiesBothUnitsWithoutAWarning) {
  if (!test::haveProgram("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed.";
  // Their manual page is looked up among the install's.
  for (const std::string& unit : {kUnitPath, std::string("lib/systemd/user/tavrin-host-enable.service")}) {
    Ran r = test::run({"systemd-analyze", "--user", "verify", (prefix / unit).string()}, home->path(), 120,
                      {"MANPATH=" + (prefix / "share/man").string()});
    EXPECT_EQ(r.status, 0) << unit << r.output;
    EXPECT_EQ(r.output, "") << "any line is a warning about the unit";
  }
}

TEST_F(InstallTree, BothDesktopEntriesValidate) {
  if (!test::haveProgram("desktop-file-validate")) GTEST_SKIP() << "desktop-file-utils is not installed.";
  for (const auto& entry : {kAutostartPath, kAppEntryPath}) {
    Ran r = test::run({"desktop-file-validate", (prefix / entry).string()}, home->path());
    EXPECT_EQ(r.status, 0) << entry << "\n" << r.output;
    EXPECT_EQ(r.output, "") << entry;
  }
}

TEST_F(InstallTree, EveryProgramAnswersHelpAndVersionAndRefusesABadOption) {
  const fs::path host = test::installedHost(prefix);
  struct Program {
    fs::path path;
    std::string name;
    bool refusesUnknownOptions;  // the host leaves every other argument to its data-home reading
  };
  const Program programs[] = {{prefix / "bin/tavrinctl", "tavrinctl", true},
                              {prefix / "bin/tavrin-tray", "tavrin-tray", true},
                              {prefix / "bin/tavrin-app", "tavrin-app", true},
                              {prefix / "bin/tavrin-guest", "tavrin-guest", true},
                              {host, "Tavrin Host", false}};
  for (const auto& p : programs) {
    Streams help = runApart({p.path.string(), "--help"}, home->path());
    EXPECT_EQ(help.status, 0) << p.name << help.err;
    EXPECT_EQ(help.out.rfind("usage: " + p.name + " ", 0), 0u) << p.name << help.out;
    EXPECT_EQ(help.err, "") << p.name;

    Streams version = runApart({p.path.string(), "--version"}, home->path());
    EXPECT_EQ(version.status, 0) << p.name << version.err;
    EXPECT_EQ(version.out, p.name + " " TAVRIN_VERSION "\n");
    EXPECT_EQ(version.err, "") << p.name;

    if (!p.refusesUnknownOptions) continue;
    Streams bad = runApart({p.path.string(), "--no-such-option"}, home->path());
    EXPECT_EQ(bad.status, 2) << p.name;
    EXPECT_EQ(bad.out, "") << p.name;
    EXPECT_EQ(bad.err.rfind(p.name + ": unknown option --no-such-option\nusage: " + p.name + " ", 0), 0u)
        << p.name << bad.err;
  }
  // tavrinctl names a bad word or a missing or extra argument the same way.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"frobnicate"}, {"post"}, {"status", "now"}}) {
    std::vector<std::string> argv = {(prefix / "bin/tavrinctl").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Streams bad = runApart(argv, home->path());
    EXPECT_EQ(bad.status, 2) << args.front();
    EXPECT_NE(bad.err.find("\nusage: tavrinctl "), std::string::npos) << bad.err;
    EXPECT_EQ(bad.err.find('\n'), bad.err.find("\nusage: ")) << "one line names the problem: " << bad.err;
  }
}

// --help and --version come before the launch: no logs folder, no lock, no guest, in the data
// home it names or in the default one.
TEST_F(InstallTree, TheHostsHelpAndVersionTouchNothing) {
  const fs::path data = home->path() / "data", os = data / "os";
  fs::create_directories(os);
  const auto before = test::filesUnder(home->path());
  for (const char* option : {"--help", "--version"}) {
    Ran r = test::run({test::installedHost(prefix).string(), "--tavrin-data-home", data.string(), option},
                      home->path());
    EXPECT_EQ(r.status, 0) << option << r.output;
    EXPECT_EQ(r.output.find("Tavrin Host launched"), std::string::npos) << r.output;
  }
  EXPECT_EQ(test::filesUnder(home->path()), before);
  EXPECT_FALSE(fs::exists(data / "logs"));
}

TEST_F(InstallTree, TheTrayWithoutADisplaySaysSoInOneLine) {
  Ran r = test::run({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                     (prefix / "bin/tavrin-tray").string()},
                    home->path());
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(r.output.rfind("tavrin-tray: no display", 0), 0u) << r.output;
  EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << r.output;
}

TEST_F(InstallTree, EveryManualPageRendersWithoutAWarning) {
  if (!test::haveProgram("man")) GTEST_SKIP() << "man-db is not installed.";
  for (const auto& page : kManPages) {
    const fs::path file = prefix / ("share/man/man1/" + page + ".1.gz");
    Ran r = test::run({"man", "--warnings", "-l", file.string()}, home->path(), 30,
                      {"MANWIDTH=80", "MAN_KEEP_FORMATTING="});
    EXPECT_EQ(r.status, 0) << page << r.output;
    EXPECT_NE(r.output.find("NAME\n       " + page + " - "), std::string::npos) << page << r.output;
    EXPECT_EQ(r.output.find("warning"), std::string::npos) << page << r.output;
  }
}

TEST_F(InstallTree, TheCompletionOffersTavrinctlsWordsAndTheCommandWords) {
  if (!test::haveProgram("bash")) GTEST_SKIP() << "bash is not installed.";
  auto complete = [&](const std::string& words, int current) {
    const fs::path script = prefix / "share/bash-completion/completions/tavrinctl";
    return test::run({"bash", "-c",
                      ". \"$0\"; COMP_WORDS=(" + words + "); COMP_CWORD=" + std::to_string(current) +
                          "; _tavrinctl; printf '%s\\n' \"${COMPREPLY[*]}\"",
                      script.string()},
                     home->path())
        .output;
  };
  EXPECT_EQ(complete("tavrinctl ''", 1), "menu status post app --help --version\n");
  EXPECT_EQ(complete("tavrinctl s", 1), "status\n");
  EXPECT_EQ(complete("tavrinctl post ''", 2),
            "start stop restart quit reset os-update-now prepare-update apply-guest-update\n");
  EXPECT_EQ(complete("tavrinctl post os", 2), "os-update-now\n");
  EXPECT_EQ(complete("tavrinctl status ''", 2), "\n");
  // Each word it offers is one tavrinctl --help names.
  const std::string usage = test::run({(prefix / "bin/tavrinctl").string(), "--help"}, home->path()).output;
  for (const char* word : {"menu", "status", "post", "app", "start", "stop", "restart", "quit", "reset",
                           "os-update-now", "prepare-update", "apply-guest-update"})
    EXPECT_NE(usage.find(word), std::string::npos) << word;
}

TEST_F(InstallTree, TheMetainfoValidates) {
  if (!test::haveProgram("appstreamcli")) GTEST_SKIP() << "appstream is not installed.";
  Ran r = test::run({"appstreamcli", "validate", "--pedantic", "--no-net", (prefix / kMetainfoPath).string()},
                    home->path());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(readFile(prefix / kMetainfoPath).find("@"), std::string::npos) << "every value was filled in";
  EXPECT_NE(readFile(prefix / kMetainfoPath).find("<release version=\"" TAVRIN_VERSION "\""),
            std::string::npos);
}

}  // namespace
}  // namespace tavrin
