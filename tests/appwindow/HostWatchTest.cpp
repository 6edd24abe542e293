// The app's words to the host against a socket the test plays the host on: a word counts as
// taken only once the host acknowledges it, and the answer always comes after the call.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QTest>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "HostWatch.h"
#include "PlayedHost.h"
#include "TrayTestHome.h"

namespace tavrin::app {
namespace {

namespace fs = std::filesystem;
using Answers = std::vector<std::pair<std::string, bool>>;

TEST(AppHostWatch, AWordIsTakenOnlyWhenTheHostAcknowledgesItInTime) {
  tray::test::TempHome home;
  const fs::path socket = home.path() / "host.command";
  tray::test::PlayedHost host(socket);
  // The wait for an acknowledgement, short for the test.
  HostWatch watch(socket, 300);
  ASSERT_TRUE(host.accept());
  ASSERT_TRUE(QTest::qWaitFor([&] { return watch.view().attached; }, 5000));
  Answers answers;
  auto post = [&](const std::string& word) {
    watch.post(word, [&answers, word](bool acknowledged) { answers.push_back({word, acknowledged}); });
    EXPECT_TRUE(answers.empty()) << word << ": answered inside the call";
    EXPECT_EQ(host.nextLine(), "post " + word);
  };
  auto waitForAnswer = [&] { return QTest::qWaitFor([&] { return !answers.empty(); }, 5000); };

  post("stop");
  host.sendLine(CommandChannel::Posted{"stop"});
  ASSERT_TRUE(waitForAnswer());
  EXPECT_EQ(answers, (Answers{{"stop", true}}));

  // Another word's acknowledgement is not this one's; silence past the wait is reported.
  answers.clear();
  post("start");
  host.sendLine(CommandChannel::Posted{"restart"});
  ASSERT_TRUE(waitForAnswer());
  EXPECT_EQ(answers, (Answers{{"start", false}}));
  // One that comes too late changes nothing: the menu line after it has been read first.
  CommandChannel::Menu menu;
  menu.hasItem = true;
  menu.status = "TavrinOS is starting…";
  menu.items = {{menu.status, "", "", false, false}};
  host.sendLine(CommandChannel::Posted{"start"});
  host.sendLine(menu);
  ASSERT_TRUE(QTest::qWaitFor([&] { return watch.view().statusLine == menu.status; }, 5000));
  EXPECT_EQ(answers.size(), 1u);

  // The host goes before it acknowledges: not taken, and said before the app hears it went.
  std::vector<std::string> order;
  QObject::connect(&watch, &HostWatch::hostGone, [&] { order.push_back("gone"); });
  watch.post("quit", [&](bool acknowledged) { order.push_back(acknowledged ? "taken" : "not taken"); });
  EXPECT_EQ(host.nextLine(), "post quit");
  host.hangUp();
  ASSERT_TRUE(QTest::qWaitFor([&] { return order.size() == 2; }, 5000));
  EXPECT_EQ(order, (std::vector<std::string>{"not taken", "gone"}));

  // No host at all: not taken, after the call.
  answers.clear();
  watch.post("start", [&](bool acknowledged) { answers.push_back({"start", acknowledged}); });
  EXPECT_TRUE(answers.empty());
  ASSERT_TRUE(waitForAnswer());
  EXPECT_EQ(answers, (Answers{{"start", false}}));
}

// The status file as the app reads it: a good one gives its state, its boot's start and its
// host; one that is none (a FIFO in its place, one past the limit, not UTF-8) gives nothing
// and no wait.
TEST(AppHostWatch, AStatusFileThatIsNoneReadsAsNoState) {
  tray::test::TempHome home;
  const fs::path file = home.path() / "host-status.json";
  const std::string good = R"({"bootStartedAt": 12.5, "pid": 42, "state": "running")";
  tray::test::writeFile(file, good + "}");
  HostView view;
  EXPECT_EQ(readStatusFile(home.path(), view), 42);
  EXPECT_EQ(view.state, "running");
  EXPECT_EQ(view.bootStartedAt, 12.5);
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"one past the limit",
       [&] { tray::test::writeFile(file, good + R"(, "pad": ")" + std::string(64 << 10, 'x') + "\"}"); }},
      {"not UTF-8", [&] { tray::test::writeFile(file, good + ", \"x\": \"\xff\"}"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    c.make();
    EXPECT_EQ(readStatusFile(home.path(), view), 0);
    EXPECT_EQ(view.state, "");
    EXPECT_EQ(view.bootStartedAt, 0);
  }
}

}  // namespace
}  // namespace tavrin::app
