// The main app as a program before any window: its options, the browser it falls back to
// without a display, and one app per user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "Launch.h"
#include "SingleInstance.h"
#include "protocol/TavrinVersion.h"

namespace tavrin::app {
namespace {

namespace fs = std::filesystem;

// Starts the built program as a child process in a throwaway home and judges it by its exit code,
// its output and the files it leaves behind. Runs within one test share that home, so what the
// fake browser opener writes there adds up from run to run. The last two tests call the app's own
// functions in this process instead, one with a changed environment and one with a second thread
// playing the second start. Reading a file that does not exist gives an empty string, which lets
// the tests poll for one that has yet to appear.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Owns its folder and removes it at the end of the scope. Pass it by reference, as runApp does: a
// copy's destructor would delete the folder under the original.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/tavrin-app-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

struct AppRun {
  // Stays -100 when the run timed out and becomes -1 after a crash, so neither can pass for a real
  // exit code.
  int exitCode = -100;
  QString out, err;
  qint64 ms = 0;
};

// tavrin-app with args in a private home, with env added.
AppRun runApp(const TempDir& home, const QStringList& args, const QStringList& env = {}) {
  QProcess p;
  QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
  // Drops the display settings of whoever runs the tests. A case that wants one passes it in env,
  // which is applied last and so wins.
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) e.remove(v);
  fs::create_directories(home.path / "runtime");
  // Qt warns on stderr about a runtime folder open to others, and the help run expects stderr to
  // be empty.
  fs::permissions(home.path / "runtime", fs::perms::owner_all);
  e.insert("HOME", QString::fromStdString(home.path.string()));
  e.insert("XDG_RUNTIME_DIR", QString::fromStdString((home.path / "runtime").string()));
  // Splits at the first '=' only: a value that holds further ones is kept whole.
  for (const QString& kv : env) e.insert(kv.section('=', 0, 0), kv.section('=', 1));
  p.setProcessEnvironment(e);
  QElapsedTimer t;
  t.start();
  p.start(QStringLiteral(TAVRIN_BUILD_DIR "/bin/tavrin-app"), args);
  AppRun r;
  if (!p.waitForFinished(20000)) {
    p.kill();
    // The second wait lets the killed child end before its QProcess is destroyed.
    p.waitForFinished();
    return r;
  }
  r.ms = t.elapsed();
  r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = QString::fromUtf8(p.readAllStandardOutput());
  r.err = QString::fromUtf8(p.readAllStandardError());
  return r;
}

TEST(AppOptions, HelpVersionAndUsageErrors) {
  TempDir home;
  AppRun help = runApp(home, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(help.out.startsWith("usage: tavrin-app")) << help.out.toStdString();
  EXPECT_TRUE(help.err.isEmpty()) << help.err.toStdString();

  AppRun version = runApp(home, {"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.toStdString(), std::string("tavrin-app ") + TavrinVersion::full + "\n");

  for (const char* wrong : {"--bogus", "-platform", "extra"}) {
    AppRun bad = runApp(home, {wrong});
    EXPECT_EQ(bad.exitCode, 2) << wrong;
    EXPECT_TRUE(bad.out.isEmpty());
    const QStringList lines = bad.err.split('\n');
    EXPECT_TRUE(lines.front().startsWith("tavrin-app: ") && lines.front().endsWith(wrong))
        << bad.err.toStdString();
    // value(1) gives an empty string when there is no second line, so short output fails the check
    // instead of reading past the list.
    EXPECT_TRUE(lines.value(1).startsWith("usage: tavrin-app")) << bad.err.toStdString();
  }
  // Nothing of an app was left behind: no lock, no registry entry.
  EXPECT_FALSE(fs::exists(home.path / "runtime/tavrin-apps"));
}

TEST(AppOptions, WithoutADisplayTheBrowserOpensThePageAndNothingStays) {
  TempDir home;
  // An xdg-open that only notes what it was asked to open.
  fs::create_directories(home.path / "bin");
  const fs::path opener = home.path / "bin/xdg-open";
  // The stream is closed by the end of the statement, which matters because Linux refuses to
  // execute a file still open for writing.
  std::ofstream(opener) << "#!/bin/sh\necho \"$@\" >> \"" << (home.path / "opened").string() << "\"\n";
  fs::permissions(opener, fs::perms::owner_all);
  // The private folder comes first, so its xdg-open hides an installed one.
  const QString path = QString::fromStdString((home.path / "bin").string()) + ":/usr/bin:/bin";
  struct Case {
    QStringList env;
    const char* why;
  } cases[] = {
      {{"PATH=" + path}, "no display is set"},
      {{"PATH=" + path, "DISPLAY=:397"}, "the display :397 does not answer"},
      {{"PATH=" + path, "DISPLAY=:0", "QT_QPA_PLATFORM=offscreen"}, "Qt's platform here shows no windows"},
  };
  int opened = 0;
  for (const auto& c : cases) {
    AppRun r = runApp(home, {}, c.env);
    EXPECT_EQ(r.exitCode, 0) << c.why << r.err.toStdString();
    EXPECT_LT(r.ms, 2000) << c.why;
    EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
    EXPECT_TRUE(r.err.startsWith(
        QStringLiteral("tavrin-app: %1: opened http://127.0.0.1:48023/ in a web browser").arg(c.why)))
        << r.err.toStdString();
    ++opened;
    // The address and its newline are 24 bytes, so the second round waits for 48. The wait is
    // needed because the app may end before the opener has written its line.
    EXPECT_TRUE(QTest::qWaitFor([&] { return slurp(home.path / "opened").size() >= 24u * opened; }, 5000));
  }
  EXPECT_EQ(slurp(home.path / "opened"),
            "http://127.0.0.1:48023/\nhttp://127.0.0.1:48023/\nhttp://127.0.0.1:48023/\n");
  EXPECT_FALSE(fs::exists(home.path / "runtime/tavrin-apps"));
  EXPECT_FALSE(fs::exists(home.path / "runtime/tavrin-app.lock"));

  // And with no browser either, it says so and fails.
  AppRun none = runApp(home, {}, {"PATH=/nonexistent"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_TRUE(none.err.contains("no web browser could be started")) << none.err.toStdString();
}

TEST(AppOptions, AMissingWebEngineHelperIsTold) {
  ASSERT_FALSE(noWebEngine()) << "qt6-webengine is installed here";
  ::setenv("QTWEBENGINE_PROCESS_PATH", "/nonexistent/QtWebEngineProcess", 1);
  // Kept in a variable so that the environment is restored before any assertion can leave the
  // test.
  auto why = noWebEngine();
  ::unsetenv("QTWEBENGINE_PROCESS_PATH");
  ASSERT_TRUE(why);
  EXPECT_EQ(*why, "QtWebEngine's helper /nonexistent/QtWebEngineProcess is missing");
}

TEST(AppSingleInstance, ASecondStartAsksTheFirstToComeForward) {
  TempDir runtime;
  auto first = SingleInstance::claim(runtime.path);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->listen());
  EXPECT_FALSE(SingleInstance::claim(runtime.path));
  int raised = 0;
  QObject::connect(first.get(), &SingleInstance::raiseRequested, [&] { ++raised; });
  // The second start waits for the first's answer while the first serves its events.
  std::atomic<int> answered{-1};
  std::thread second([&] { answered = SingleInstance::askFirst(runtime.path, 2000) ? 1 : 0; });
  EXPECT_TRUE(QTest::qWaitFor([&] { return answered != -1; }, 5000));
  // Reached even if the wait above failed, since that is only an EXPECT: destroying a thread that
  // was not joined would end the whole test program.
  second.join();
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(raised, 1);

  // The first has gone (its lock with it): the next start is the first again, and one that
  // finds nobody listening does not wait for ever.
  first.reset();
  EXPECT_FALSE(SingleInstance::askFirst(runtime.path, 300));
  auto again = SingleInstance::claim(runtime.path);
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace tavrin::app
