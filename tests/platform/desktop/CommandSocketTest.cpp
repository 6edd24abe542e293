// The command socket: who may connect, what lines do, and alerts answered through it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "basics/Log.h"
#include "basics/TavrinShared.h"
#include "platform/desktop/CommandSocket.h"
#include "platform/desktop/StatusItem.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives each test a running command socket at the default path and collects the posted words in
// posted, in order of arrival. The socket does its work on the fixture's loop, so a test has to
// run the loop before it can expect an effect or an answer.
class CommandSocketTest : public test::HomeFixture {
 protected:
  void SetUp() override {
    // The base comes first because the socket is started on what it sets up. TearDown goes the
    // other way round: the socket is stopped and released before the base takes its part down.
    HomeFixture::SetUp();
    socket = CommandSocket::start(socketServices(), CommandSocket::defaultPath().value(),
                                  [this](const std::string& w) { posted.push_back(w); })
                 .value();
  }
  void TearDown() override {
    socket->stop();
    socket.reset();
    HomeFixture::TearDown();
  }
  // Runs the loop until the client has a line starting with prefix.
  std::optional<json> expect(CommandChannel::Client& c, const std::string& prefix) {
    // Stays empty when no such line comes within 10 seconds, so callers assert on the result
    // before they use it.
    std::optional<json> found;
    loop->runUntil(
        [&] {
          // Reads wait only 10 ms at a time, so the loop gets its turns to produce the answer.
          // Lines with another prefix are read and dropped, which means a later call cannot find
          // them.
          while (auto line = c.readLine(0.01)) {
            if (line->rfind(prefix + " ", 0) == 0) {
              // With exceptions off, malformed JSON gives a discarded value instead of throwing
              // out of the loop's condition.
              found = json::parse(line->substr(prefix.size() + 1), nullptr, false);
              return true;
            }
          }
          return false;
        },
        10);
    return found;
  }
  std::shared_ptr<CommandSocket> socket;
  std::vector<std::string> posted;
};

TEST_F(CommandSocketTest, PostDeliversWordsExactlyAndSurvivesBadLines) {
  struct stat st {};
  ASSERT_EQ(::stat(socket->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  auto c = CommandChannel::Client::connect(socket->path()).value();
  c.sendLine(std::string(CommandSocket::maxLine + 10, 'x'));  // oversized: dropped whole
  c.sendLine("post start");
  // Commands are matched by case, so this line is ignored; the word after "post" keeps its case,
  // and the carriage return of the next line is cut off.
  c.sendLine("POST stop");
  c.sendLine("post START\r");
  // Five characters of "post " and two bytes that are not UTF-8 make 7. The word must arrive byte
  // for byte.
  c.sendLine(std::string("post \xff\xfe", 7));
  // No alert has this number, and the next line has no number at all. Neither may end the
  // connection, or the last post would be lost.
  c.sendLine("answer 99999 1000");
  c.sendLine("field notanumber text");
  c.sendLine("post quit");
  // Of the eight lines four are valid posts. "quit" was sent last, so once it is there the bad
  // lines before it have been dealt with too.
  ASSERT_TRUE(loop->runUntil([&] { return posted.size() == 4; }, 10));
  EXPECT_EQ(posted, (std::vector<std::string>{"start", "START", "\xff\xfe", "quit"}));
  // Each word it read is acknowledged to its poster, in order.
  std::vector<std::string> acks;
  ASSERT_TRUE(loop->runUntil(
      [&] {
        while (auto line = c.readLine(0.01)) acks.push_back(*line);
        return acks.size() == 4;
      },
      10));
  EXPECT_EQ(acks,
            (std::vector<std::string>{"posted start", "posted START", "posted \xff\xfe", "posted quit"}));
}

// On the loop's clock: a connection that owes a complete line is closed after idleSeconds,
// one that has attached is not, and the closings are told of in one line per burst.
TEST_F(CommandSocketTest, IdleConnectionsAreClosedAndWatchersStay) {
  fs::create_directories(TavrinShared::logsDir());
  auto silent = CommandChannel::Client::connect(socket->path()).value();
  auto halfLine = CommandChannel::Client::connect(socket->path()).value();
  auto watcher = CommandChannel::Client::connect(socket->path()).value();
  auto asked = CommandChannel::Client::connect(socket->path()).value();
  halfLine.sendLine("");                         // one complete (empty) line...
  ::send(halfLine.fd(), "me", 2, MSG_NOSIGNAL);  // ...then half of one
  watcher.sendLine(CommandChannel::watchLine);
  asked.sendLine(CommandChannel::menuLine);
  // Waiting for both answers makes sure the socket has read these lines before the clock moves;
  // otherwise the two clients could count as silent.
  ASSERT_TRUE(expect(watcher, "menu"));
  ASSERT_TRUE(expect(asked, "menu"));
  EXPECT_EQ(socket->openClients(), 4u);

  // Half a second short of the limit nobody is closed. One more second is half a second past it
  // and takes the silent client and the half line, leaving two.
  loop->advance(CommandSocket::idleSeconds - 0.5);
  EXPECT_EQ(socket->openClients(), 4u);
  loop->advance(1);
  EXPECT_EQ(socket->openClients(), 2u);
  for (auto* gone : {&silent, &halfLine}) {
    // The client notices the end of its connection by reading, so the read has to come before
    // closed() is asked.
    gone->readLine(1);
    EXPECT_TRUE(gone->closed());
  }
  // Having asked once does not buy a stalled line more time.
  ::send(asked.fd(), "po", 2, MSG_NOSIGNAL);
  // Lets the socket take in the half line before the clock is moved, so that the wait is measured
  // with it pending.
  loop->drain();
  loop->advance(CommandSocket::idleSeconds + 0.5);
  asked.readLine(1);
  EXPECT_TRUE(asked.closed());
  EXPECT_EQ(socket->openClients(), 1u);
  EXPECT_EQ(socket->attachedClients(), 1u);

  // The closings are held back until the burst is over. The two early ones and the later one then
  // make a single line with the count 3.
  EXPECT_EQ(test::readFile(TavrinShared::logsDir() / "host.log").find("command socket"), std::string::npos);
  loop->advance(CommandSocket::idleBurstSeconds);
  const std::string log = test::readFile(TavrinShared::logsDir() / "host.log");
  EXPECT_NE(log.find(" command socket: closed 3 connections that sent no complete line in time\n"),
            std::string::npos)
      << log;
  // The first and the last mention are at the same place, so there is just one.
  EXPECT_EQ(log.find("command socket"), log.rfind("command socket")) << log;
}

// Connections that fill the socket make room: a newcomer closes the longest silent one.
TEST_F(CommandSocketTest, AFullSocketClosesTheLongestSilentClientForANewOne) {
  std::vector<std::unique_ptr<CommandChannel::Client>> idle;
  for (size_t i = 0; i < CommandSocket::maxClients; ++i) {
    idle.push_back(
        std::make_unique<CommandChannel::Client>(CommandChannel::Client::connect(socket->path()).value()));
    // Each client is accepted before the clock moves on by 10 ms. That gives every one its own
    // time of arrival and makes the front of the list the longest silent one without a tie.
    loop->drain();
    loop->advance(0.01);
  }
  ASSERT_EQ(socket->openClients(), CommandSocket::maxClients);
  auto late = CommandChannel::Client::connect(socket->path()).value();
  late.sendLine("post start");
  std::optional<std::string> ack;
  ASSERT_TRUE(loop->runUntil(
      [&] {
        ack = late.readLine(0.01);
        return ack.has_value();
      },
      10));
  EXPECT_EQ(ack, "posted start");
  EXPECT_EQ(posted, std::vector<std::string>{"start"});
  idle.front()->readLine(1);
  EXPECT_TRUE(idle.front()->closed());
  // One went and one came, so the count is unchanged and no second client was closed to make room.
  EXPECT_EQ(socket->openClients(), CommandSocket::maxClients);
}

TEST_F(CommandSocketTest, AnotherUsersConnectionIsRefusedAndLoggedOnce) {
  socket->stop();
  // A test cannot connect as someone else, so the socket is told to accept a different user, and
  // the test's own connection becomes the foreign one.
  uid_t other = ::geteuid() + 1;
  socket = CommandSocket::start(
               socketServices(), CommandSocket::defaultPath().value(),
               [this](const std::string& w) { posted.push_back(w); }, other)
               .value();
  fs::create_directories(TavrinShared::logsDir());
  for (int i = 0; i < 2; ++i) {
    auto c = CommandChannel::Client::connect(socket->path()).value();
    c.sendLine("post stop");
    std::vector<std::string> said;
    ASSERT_TRUE(loop->runUntil(
        [&] {
          if (auto line = c.readLine(0.01)) said.push_back(*line);
          return c.closed();
        },
        10));
    EXPECT_TRUE(said.empty()) << "closed without a word";
  }
  loop->drain();
  EXPECT_TRUE(posted.empty());
  std::string logText = test::readFile(TavrinShared::logsDir() / "host.log");
  // The log names the user who connected, not the one the socket accepts. Two refusals must leave
  // one such line.
  std::string line = "refused a connection from user " + std::to_string(::geteuid());
  size_t first = logText.find(line);
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(logText.find(line, first + 1), std::string::npos) << "logged once";
}

// One loop serves every client: a client that sent half a line or stopped reading holds up nobody.
TEST_F(CommandSocketTest, ClientsAreServedSideBySide) {
  auto stalled = CommandChannel::Client::connect(socket->path()).value();
  auto quiet = CommandChannel::Client::connect(socket->path()).value();
  auto active = CommandChannel::Client::connect(socket->path()).value();
  // Eight bytes without a line end. They are kept for this client until "tart" completes them to
  // "post restart" further down.
  ASSERT_EQ(::send(stalled.fd(), "post res", 8, MSG_NOSIGNAL), 8);  // half a line
  quiet.sendLine("watch");
  for (int i = 0; i < 200; ++i) quiet.sendLine("menu");  // answers it never reads
  active.sendLine("post start");
  // Only the active client's word has arrived: the half line is not acted on, and the unread
  // answers of the quiet client do not block the loop.
  ASSERT_TRUE(loop->runUntil([&] { return posted.size() == 1; }, 10));
  EXPECT_EQ(posted, std::vector<std::string>{"start"});
  active.sendLine("watch");
  ASSERT_TRUE(expect(active, "menu"));
  stalled.sendLine("tart");
  ASSERT_TRUE(loop->runUntil([&] { return posted.size() == 2; }, 10));
  EXPECT_EQ(posted.back(), "restart");
  ASSERT_TRUE(expect(quiet, "menu")) << "its answers were kept for it";
  // The two that sent "watch" count as attached; the stalled one only posted.
  EXPECT_EQ(socket->attachedClients(), 2u);
}

TEST_F(CommandSocketTest, WatchersSeeTheMenuChangeAndRunItems) {
  auto item = ctx->statusBar->statusItem();
  auto menu = std::make_shared<Menu>();
  auto status = std::make_shared<MenuItem>("TavrinOS is starting…", "", "");
  int stops = 0;
  menu->addItem(status);
  menu->addItem(MenuItem::separator());
  menu->addItem(std::make_shared<MenuItem>("Stop TavrinOS", "stopOS", "", [&] { ++stops; }));
  item->setMenu(menu);

  auto c = CommandChannel::Client::connect(socket->path()).value();
  c.sendLine("watch");
  auto first = expect(c, "menu");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["status"], "TavrinOS is starting…");
  // The separator counts as an item, so the stop entry is at index 2. The first item has no
  // handler and is sent as disabled.
  EXPECT_EQ((*first)["items"].size(), 3u);
  EXPECT_EQ((*first)["items"][2]["action"], "stopOS");
  EXPECT_EQ((*first)["items"][0]["enabled"], false);

  // The title change alone makes the socket send the menu again; the client has not asked for it.
  status->setTitle("Tavrin is running (woke in 3.2s)");
  auto changed = expect(c, "menu");
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["status"], "Tavrin is running (woke in 3.2s)");

  // A name that no item has and an empty one are passed over. The third line shows that the
  // connection still works, and the count of 1 that nothing else ran the item.
  c.sendLine("run nosuchAction");
  c.sendLine("run ");
  c.sendLine("run stopOS");
  ASSERT_TRUE(loop->runUntil([&] { return stops == 1; }, 10));
  ctx->statusBar->removeStatusItem(item);
}

TEST_F(CommandSocketTest, AlertsGoToAttachedClientsAndFallBackToCancelWhenTheyLeave) {
  // Held by pointer so that the test can drop the connection midway with reset().
  auto c = std::make_unique<CommandChannel::Client>(CommandChannel::Client::connect(socket->path()).value());
  c->sendLine("watch");
  // The client must be attached before the alert is shown, or nobody would be there to present it
  // and it would be answered as unattended.
  ASSERT_TRUE(expect(*c, "menu"));
  ASSERT_TRUE(socket->presentsAlerts());

  auto alert = Alert::make();
  alert->setMessageText("Reset TavrinOS on this Mac?");
  alert->addButton("Cancel");
  alert->addButton("Continue…");
  alert->setCheckbox("Also move TavrinOS to the Trash", false);
  std::optional<int> answer;
  ctx->alerts->show(alert, [&](int r) { answer = r; });
  auto shown = expect(*c, "alert");
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["message"], "Reset TavrinOS on this Mac?");
  EXPECT_EQ((*shown)["buttons"][1]["code"], 1001);
  EXPECT_EQ((*shown)["checkbox"]["on"], false);
  std::string id = std::to_string((*shown)["id"].get<long long>());
  // The checkbox goes first: lines are handled in order, and the answer closes the alert.
  c->sendLine("check " + id + " 1");
  c->sendLine("answer " + id + " 1001");
  ASSERT_TRUE(loop->runUntil([&] { return answer.has_value(); }, 10));
  EXPECT_EQ(*answer, 1001);
  EXPECT_TRUE(alert->checkbox()->on);

  // An open alert whose last viewer leaves is answered with Cancel.
  auto second = Alert::make();
  second->addButton("Cancel");
  second->addButton("Erase and reset");
  std::optional<int> secondAnswer;
  ctx->alerts->show(second, [&](int r) { secondAnswer = r; });
  ASSERT_TRUE(expect(*c, "alert"));
  // This closes the only attached connection. The open alert then gets 1000, the code of its first
  // button, Cancel.
  c.reset();
  ASSERT_TRUE(loop->runUntil([&] { return secondAnswer.has_value(); }, 10));
  EXPECT_EQ(*secondAnswer, 1000);
  EXPECT_FALSE(socket->presentsAlerts());
}

TEST_F(CommandSocketTest, StaleSocketFileIsReplacedAndStopRemovesOnlyItsOwn) {
  fs::path path = socket->path();
  socket->stop();
  EXPECT_FALSE(fs::exists(path));
  // A plain file now stands where the socket belongs; start must replace it for the connection
  // below to succeed.
  test::writeFile(path, "stale");
  socket = CommandSocket::start(socketServices(), path, [this](const std::string& w) {
             posted.push_back(w);
           }).value();
  auto c = CommandChannel::Client::connect(path).value();
  c.sendLine("post restart");
  ASSERT_TRUE(loop->runUntil([&] { return posted.size() == 1; }, 10));
  // A newer socket under the same name is not ours to remove.
  auto newer = CommandSocket::start(socketServices(), path, nullptr).value();
  socket->stop();
  EXPECT_TRUE(fs::exists(path));
  newer->stop();
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace tavrin
