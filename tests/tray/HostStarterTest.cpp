// "Start Tavrin Host": the service manager's unit when it has one, else the bundled host, and
// the tray never waits on a service manager that does not answer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QElapsedTimer>

#include "HostStarter.h"
#include "TrayTestHome.h"

namespace tavrin::tray {
namespace {

namespace fs = std::filesystem;

void writeScript(const fs::path& p, const std::string& body) {
  test::writeFile(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
}

TEST(TrayHostStarter, TheUnitWhenLoadedElseTheBundledHostAndNeverBlocked) {
  struct Case {
    std::string what;
    std::string systemctl;  // its script; empty: there is none
    std::string started;    // what done reports, after "started "
    std::string recorded;   // what the started program wrote
  };
  const std::vector<Case> cases = {
      {"the unit is loaded",
       "case \"$2\" in show) echo loaded ;; start) echo \"unit $3\" >> \"$RECORD\" ;; esac",
       "tavrin-host.service", "unit tavrin-host.service\n"},
      {"no unit", "echo not-found", "host", "host\n"},
      {"no service manager", "", "host", "host\n"},
      {"a service manager that hangs", "exec sleep 30", "host", "host\n"},
      {"systemctl fails", "exit 1", "host", "host\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempHome home;
    const fs::path record = home.path() / "record";
    const fs::path host =
        home.path() / "Tavrin.app/Contents/Library/LoginItems/Tavrin Host.app/Contents/MacOS/Tavrin Host";
    writeScript(host, "echo host >> '" + record.string() + "'");
    fs::create_directories(home.path() / "bin");  // where the tray runs from
    const fs::path systemctl = home.path() / "systemctl";
    if (!c.systemctl.empty()) writeScript(systemctl, "RECORD='" + record.string() + "'\n" + c.systemctl);

    HostStarter starter(QString::fromStdString(systemctl.string()), 300);
    std::vector<QString> done;
    QElapsedTimer took;
    took.start();
    starter.start(QString::fromStdString((home.path() / "bin/tavrin-tray").string()),
                  [&](const QString& how) { done.push_back(how); });
    starter.start(QStringLiteral("/nowhere/bin/tavrin-tray"),
                  [&](const QString& how) { done.push_back(how); });
    EXPECT_LT(took.elapsed(), 250) << "start waited on the service manager";
    EXPECT_TRUE(done.empty());
    ASSERT_TRUE(test::eventually([&] { return !done.empty(); }, 10));
    const std::string expected =
        "started " + (c.started == "host" ? fs::weakly_canonical(host).string() : c.started);
    EXPECT_EQ(done.front().toStdString(), expected);
    EXPECT_TRUE(test::eventually([&] { return test::readFile(record) == c.recorded; }, 10))
        << test::readFile(record);
    EXPECT_EQ(done.size(), 1u) << "a second start while the first asked";
  }
}

}  // namespace
}  // namespace tavrin::tray
