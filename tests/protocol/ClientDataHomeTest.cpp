// The main app finds the host's data home as the host itself decides it.
#include <unistd.h>

#include "basics/TavrinShared.h"
#include "protocol/ClientDataHome.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

class ClientDataHomeTest : public test::HomeFixture {};

TEST_F(ClientDataHomeTest, TheClientAgreesWithTheHost) {
  const fs::path given = home->path() / "given";
  const fs::path chosen = home->path() / "chosen";
  const int pid = static_cast<int>(::getpid());
  auto status = [&](const fs::path& dir, int owner) {
    test::writeFile(dir / "host-status.json",
                    "{\"pid\": " + std::to_string(owner) + ", \"state\": \"running\"}");
  };
  status(given, pid);
  const fs::path defaults = home->path() / ".config/org.quorvantheon.tavrin.mvp/defaults.json";
  struct Case {
    std::vector<std::string> args;
    std::string dataHomeDefault;  // "" leaves the app's defaults file out
  } cases[] = {
      {{"Tavrin Host", "--tavrin-data-home", given.string()}, ""},
      {{"Tavrin Host", "--tavrin-data-home", given.string() + "/"}, ""},
      {{"Tavrin Host", "--tavrin-data-home", given.string()}, chosen.string()},
      {{"Tavrin Host", "--tavrin-data-home", "relative/path"}, ""},
      {{"Tavrin Host", "--tavrin-data-home"}, chosen.string()},
      {{"Tavrin Host"}, chosen.string()},
      {{"Tavrin Host"}, "~/elsewhere"},
      {{"Tavrin Host"}, ""},
      // Only the first occurrence counts.
      {{"Tavrin Host", "--tavrin-data-home", "x", "--tavrin-data-home", given.string()}, ""},
  };
  for (const auto& c : cases) {
    fs::remove(defaults);
    if (!c.dataHomeDefault.empty())
      test::writeFile(defaults, "{\"DataHome\": \"" + c.dataHomeDefault + "\"}");
    const fs::path host = TavrinShared::supportDirFor(TavrinShared::hostBundleID, c.args);
    EXPECT_EQ(ClientDataHome::dataHome(c.args, pid), host) << c.args.back() << " " << c.dataHomeDefault;
  }
  EXPECT_EQ(ClientDataHome::defaultDataHome(), home->path() / ".local/share/Tavrin MVP");

  // An argument whose folder is not that host's (another host's, or none) does not move the client.
  fs::remove(defaults);
  status(given, pid + 1);
  EXPECT_EQ(ClientDataHome::dataHome({"Tavrin Host", "--tavrin-data-home", given.string()}, pid),
            home->path() / ".local/share/Tavrin MVP");
  EXPECT_EQ(
      ClientDataHome::dataHome({"Tavrin Host", "--tavrin-data-home", (home->path() / "none").string()}, pid),
      home->path() / ".local/share/Tavrin MVP");
  // This process's own arguments, as /proc gives them.
  EXPECT_FALSE(ClientDataHome::processArguments(pid).empty());
  EXPECT_TRUE(ClientDataHome::processArguments(0).empty());
}

}  // namespace
}  // namespace tavrin
