// The main app finds the host's data home as the host itself decides it.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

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

// A status file that is no status file (a FIFO in its place, one past the limit, not UTF-8)
// names no host, and costs no wait: a FIFO used to hold the client until a writer came.
TEST_F(ClientDataHomeTest, AStatusFileThatIsNoneNamesNoHost) {
  const fs::path dir = home->path() / "data";
  const fs::path file = dir / "host-status.json";
  test::writeFile(file, R"({"pid": 42})");
  EXPECT_EQ(ClientDataHome::statusPid(dir), 42);
  const std::string padded = R"({"pid": 42, "pad": ")" + std::string(64 << 10, 'x') + "\"}";
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"one past the limit", [&] { test::writeFile(file, padded); }},
      {"not UTF-8", [&] { test::writeFile(file, "{\"pid\": 42, \"state\": \"\xff\"}"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    c.make();
    EXPECT_EQ(ClientDataHome::statusPid(dir), std::nullopt);
  }
}

}  // namespace
}  // namespace tavrin
