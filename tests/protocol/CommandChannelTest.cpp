// The command socket's line forms, pinned byte for byte: the host, tavrinctl and tavrin-tray
// all speak them, so a change here breaks a peer.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>

#include "protocol/CommandChannel.h"
#include "protocol/HybridVsock.h"
#include "support/TestEnv.h"

namespace tavrin::CommandChannel {
namespace {

// The golden table pins this menu beside a bare Menu{}: here status, toolTip, disabled, visible
// and image are set and each gets a key in the line, while the bare one encodes as an items list
// and nothing else. hasItem has no key of its own in that line.
Menu runningMenu() {
  Menu m;
  m.hasItem = true;
  m.status = "Tavrin is running (woke in 0.2s)";
  m.toolTip = "Tavrin is running (woke in 0.2s)";
  m.disabled = false;
  m.visible = true;
  // The sizes given as 18 are written as 18.0, so the peers see floating point numbers; encoding
  // them as integers would change the pinned bytes.
  m.image = MenuImage{"/b/Resources/tavrin-mark-white.png", true, 18, 18};
  // The values run title, action, key, enabled, separator. A separator still carries its empty
  // strings and its false flag in the line, so no key is dropped for being empty.
  m.items = {{"Tavrin is running (woke in 0.2s)", "", "", false, false},
             {"", "", "", false, true},
             {"Quit Tavrin (stops TavrinOS)", "quitAll", "q", true, false}};
  return m;
}

// An alert with a text field that is partly filled in and a destructive button that is still
// disabled, so the golden line shows both flags away from the values the Cancel button has.
Alert wordAlert() {
  Alert a;
  a.id = 7;
  a.style = "critical";
  a.message = "Type RESET to erase TavrinOS";
  a.text = "This erases all of TavrinOS's data on this Mac. TavrinOS then quits.";
  // After code, title and key come destructive, then enabled. Both are bools, so swapping them
  // would compile and turn the meaning around.
  a.buttons = {{1000, "Cancel", "\r", false, true}, {1001, "Erase and reset", "", true, false}};
  // The placeholder comes first, then the text typed so far.
  a.field = AlertField{"RESET", "RES"};
  return a;
}

// Checks both directions from one table: encode must give the exact line, and parsing that line
// must give back an equal message. A field written but not read back, or the reverse, fails one of
// the two.
TEST(CommandChannelGolden, EveryHostLineFormByteForByte) {
  // The counterpart of wordAlert: a checkbox and no field, where that one has a field and no
  // checkbox. Together they pin the null written for whichever is missing.
  Alert first;
  first.id = 3;
  first.style = "warning";
  first.message = "Reset?";
  first.buttons = {{1000, "Cancel", "\r", false, true}};
  first.checkbox = AlertCheckbox{"Also move TavrinOS to the Trash", true};
  // The JSON keys stand in alphabetical order and without spaces, as the bytes are compared. The
  // raw strings need the delimiter j because the text itself holds a parenthesis followed by a
  // quote, as in "(woke in 0.2s)", which would end a plain raw string. Neighbouring pieces join
  // with nothing between them.
  const std::vector<std::pair<HostMessage, std::string>> golden = {
      {Menu{}, R"j(menu {"items":[]})j"},
      {runningMenu(),
       R"j(menu {"disabled":false,"image":{"height":18.0,"path":"/b/Resources/tavrin-mark-white.png","template":true,)j"
       R"j("width":18.0},"items":[{"action":"","enabled":false,"key":"","separator":false,"title":"Tavrin is running )j"
       R"j((woke in 0.2s)"},{"action":"","enabled":false,"key":"","separator":true,"title":""},{"action":"quitAll",)j"
       R"j("enabled":true,"key":"q","separator":false,"title":"Quit Tavrin (stops TavrinOS)"}],"status":"Tavrin is )j"
       R"j(running (woke in 0.2s)","toolTip":"Tavrin is running (woke in 0.2s)","visible":true})j"},
      {wordAlert(),
       R"j(alert {"buttons":[{"code":1000,"destructive":false,"enabled":true,"key":"\r","title":"Cancel"},{"code":1001,)j"
       R"j("destructive":true,"enabled":false,"key":"","title":"Erase and reset"}],"checkbox":null,"field":)j"
       R"j({"placeholder":"RESET","text":"RES"},"id":7,"message":"Type RESET to erase TavrinOS","style":"critical",)j"
       R"j("text":"This erases all of TavrinOS's data on this Mac. TavrinOS then quits."})j"},
      {first,
       R"j(alert {"buttons":[{"code":1000,"destructive":false,"enabled":true,"key":"\r","title":"Cancel"}],"checkbox":)j"
       R"j({"on":true,"title":"Also move TavrinOS to the Trash"},"field":null,"id":3,"message":"Reset?",)j"
       R"j("style":"warning","text":""})j"},
      {Closed{7}, "closed 7"},
      {Notice{"Show Logs", "The logs are in /h/logs"},
       R"j(notice {"message":"Show Logs","text":"The logs are in /h/logs"})j"},
      {Posted{"restart"}, "posted restart"},
  };
  for (const auto& [message, line] : golden) {
    EXPECT_EQ(encode(message), line);
    // The parse must succeed before the result is dereferenced, hence the ASSERT; its message
    // tells why a line was refused.
    auto parsed = parseHostLine(line);
    ASSERT_TRUE(parsed) << line << ": " << parsed.message();
    EXPECT_EQ(*parsed, message) << line;
  }
}

// The lines that carry free text (post, run, field) come back as a result that can fail, so they
// are unwrapped with value(). Those built from numbers and flags are compared directly.
TEST(CommandChannelGolden, EveryClientLineFormByteForByte) {
  EXPECT_EQ(postLine("os-update-now").value(), "post os-update-now");
  EXPECT_EQ(runLine("restartOS").value(), "run restartOS");
  EXPECT_EQ(checkLine(3, true), "check 3 1");
  EXPECT_EQ(checkLine(3, false), "check 3 0");
  EXPECT_EQ(fieldLine(7, "RESET").value(), "field 7 RESET");
  // Clearing the field is a valid message: the space after the id stays, with an empty text behind
  // it.
  EXPECT_EQ(fieldLine(7, "").value(), "field 7 ");
  EXPECT_EQ(answerLine(7, 1001), "answer 7 1001");
  EXPECT_EQ(menuLine, "menu");
  EXPECT_EQ(watchLine, "watch");
  // A line break would smuggle a second line in: such texts cannot be sent.
  EXPECT_FALSE(postLine("start\npost quit"));
  // A carriage return alone is refused too, even at the very end of the text.
  EXPECT_FALSE(runLine("quitAll\r"));
  EXPECT_FALSE(fieldLine(7, "RESET\nanswer 7 1001"));
  EXPECT_EQ(postLine("a\nb").status().code(), EINVAL);
}

// Parsing a request gives no error: a line that is not understood comes back with the verb ignored
// and its other parts empty. A known verb with a bad argument keeps its verb and loses just that
// argument.
TEST(CommandChannelRequests, TheHostReadsEachClientLine) {
  using V = Request::Verb;
  // An empty on or button means the value was missing or unusable, which differs from false or 0.
  struct Case {
    std::string line;
    V verb;
    std::string text, alert;
    std::optional<bool> on;
    std::optional<int> button;
  };
  // Verbs are case-sensitive, and menu takes no argument, so "menu x" is ignored. Text keeps its
  // inner spaces: "field 4 RE SET" gives alert "4" and text "RE SET". "check 4 yes" still names
  // alert 4 but leaves on empty, and the button codes 100000 and -1 are dropped the same way.
  const std::vector<Case> cases = {
      {"post start", V::post, "start", "", {}, {}},
      {"post Start now", V::post, "Start now", "", {}, {}},
      {"menu", V::menu, "", "", {}, {}},
      {"menu x", V::ignored, "", "", {}, {}},
      {"watch", V::watch, "", "", {}, {}},
      {"run stopOS", V::run, "stopOS", "", {}, {}},
      {"check 4 1", V::check, "", "4", true, {}},
      {"check 4 yes", V::check, "", "4", {}, {}},
      {"field 4 RE SET", V::field, "RE SET", "4", {}, {}},
      {"answer 4 1001", V::answer, "", "4", {}, 1001},
      {"answer 4 100000", V::answer, "", "4", {}, {}},
      {"answer 4 -1", V::answer, "", "4", {}, {}},
      {"POST start", V::ignored, "", "", {}, {}},
      {"", V::ignored, "", "", {}, {}},
  };
  for (const auto& c : cases) {
    auto r = Request::parse(c.line);
    EXPECT_EQ(r.verb, c.verb) << c.line;
    EXPECT_EQ(r.text, c.text) << c.line;
    EXPECT_EQ(r.alert, c.alert) << c.line;
    EXPECT_EQ(r.on, c.on) << c.line;
    EXPECT_EQ(r.button, c.button) << c.line;
  }
  // The alert stays text in the request; alertId turns it into a number, or into nothing when it
  // is not one, as with "x1".
  EXPECT_EQ(Request::parse("answer 12 1000").alertId(), 12u);
  EXPECT_FALSE(Request::parse("answer x1 1000").alertId());
}

TEST(CommandChannelRequests, ClientsSurviveWhatAHostShouldNeverSend) {
  // Covers an unknown word, JSON that is valid but no object, broken JSON, an alert with a missing
  // or negative id, and closed with a bad or missing id.
  const std::vector<std::string> bad = {
      "hello",    "menu [1,2]", "menu {not json", "alert {\"message\":\"no id\"}", "alert {\"id\":-3}",
      "closed x", "closed",     "notice 5",
  };
  for (const auto& line : bad) {
    auto parsed = parseHostLine(line);
    EXPECT_FALSE(parsed) << line;
    EXPECT_FALSE(parsed.message().empty()) << line;
  }
  // Wrong types fall back to their defaults; what is there is still shown.
  auto odd = parseHostLine(
      R"(alert {"id":9,"message":5,"buttons":[{"title":"OK"},7,{"title":"Later","code":"x"}]})");
  ASSERT_TRUE(odd);
  const auto& a = std::get<Alert>(*odd);
  EXPECT_EQ(a.message, "");
  // The 7 is no button object and is skipped, which leaves two of the three entries.
  ASSERT_EQ(a.buttons.size(), 2u);
  // A missing or unusable code becomes 1000 plus the button's place among those kept. "Later" is
  // third in the array but second after the 7 is dropped, so it gets 1001 and not 1002.
  EXPECT_EQ(a.buttons[0].code, 1000);
  EXPECT_EQ(a.buttons[1].code, 1001);
  EXPECT_TRUE(a.buttons[1].enabled);
}

TEST(CommandChannelKeys, ReturnPressesTheDefaultAndEscapeNeverADestructiveButton) {
  auto alert = [](std::vector<AlertButton> buttons) {
    Alert a;
    a.buttons = std::move(buttons);
    return a;
  };
  // The expected values are indexes into the buttons, not their codes; -1 means the key presses
  // nothing.
  struct Case {
    const char* what;
    Alert alert;
    int onReturn, onEscape;
  };
  // Escape looks for a button with the Escape key, then for one titled Cancel, and otherwise
  // settles for one that is not destructive: "Go, Cancel, Later" gives 2 because Later holds the
  // key. Return may land on a destructive button when that one carries the Return key.
  const std::vector<Case> cases = {
      {"reset: Cancel first with Return", alert({{1000, "Cancel", "\r"}, {1001, "Continue…", "", true}}), 0,
       0},
      {"update: Update first, Cancel second", alert({{1000, "Update", "\r"}, {1001, "Cancel", ""}}), 0, 1},
      {"one OK button", alert({{1000, "OK", "\r"}}), 0, 0},
      {"an Escape key wins over the title",
       alert({{1000, "Go", "\r"}, {1001, "Cancel", ""}, {1002, "Later", "\x1b"}}), 0, 2},
      {"no Return key: the first", alert({{1000, "Keep", ""}, {1001, "Erase", "", true}}), 0, 0},
      {"only destructive choices", alert({{1000, "Erase", "\r", true}, {1001, "Erase all", "", true}}), 0,
       -1},
      {"no buttons", alert({}), -1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(returnButton(c.alert), c.onReturn) << c.what;
    EXPECT_EQ(escapeButton(c.alert), c.onEscape) << c.what;
  }
}

TEST(CommandChannelLines, ReaderCutsLinesAndDiscardsOverlongOnesWhole) {
  // With a limit of 8, "post a" (6 bytes) passes, while "0123456789abcdef" (16 bytes, split over
  // two feeds) does not.
  LineReader reader(8);
  std::vector<std::string> got;
  for (const std::string piece : {"po", "st a\r\nmenu\n", "0123456789abc", "def\nwatch\n"})
    for (auto& l : reader.feed(piece.data(), piece.size())) got.push_back(l);
  // The first line is joined from two pieces and loses its carriage return. The tail "def" must
  // not appear as a line of its own, and reading picks up again at "watch".
  EXPECT_EQ(got, (std::vector<std::string>{"post a", "menu", "watch"}));
  // The overlong line counts once, though it arrived in two pieces.
  EXPECT_EQ(reader.discarded(), 1u);
}

// A client finds the host or says why not: the socket's path and the errno's text, with the errno.
TEST(CommandChannelClient, ConnectsWhereAHostListensAndSaysWhyNotElsewhere) {
  test::TempDir dir;
  const auto path = dir / "host.command";
  auto none = Client::connect(path);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.message(), path.string() + ": No such file or directory");
  EXPECT_EQ(none.status().code(), ENOENT);

  auto listening = HybridVsock::listenUnix(path);
  ASSERT_TRUE(listening) << listening.message();
  // This succeeds before anything accepts, since the kernel queues the connection on the listening
  // socket; so one thread is enough here.
  auto client = Client::connect(path);
  ASSERT_TRUE(client) << client.message();
  // Moved, the connection goes with it: the host hears what the moved client sends.
  Client moved = std::move(*client);
  ASSERT_TRUE(moved.sendLine(menuLine));
  UniqueFd host(::accept4(listening->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(host);
  char buf[16] = {};
  // Five bytes: the four of "menu" and the line feed that sendLine adds.
  EXPECT_EQ(::recv(host.get(), buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "menu\n");
}

}  // namespace
}  // namespace tavrin::CommandChannel
