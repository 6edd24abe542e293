/*
 * Exercises a guest's request from its raw bytes to the one-line reply: the bytes are read on the
 * loop, decoded and trimmed, then taken as a link to open or as a bring command. Waiting gathers
 * the request on the loop, answer replies from a worker thread, and openOnLoop hands the opening
 * back to the loop, so the loop has to keep running while a worker answers. The handlers come from
 * the host's own wiring, while the openers here only record the URL. Several tests also read the
 * host log, which shows what was opened or asked for.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "app/HostWiring.h"
#include "basics/TavrinShared.h"
#include "platform/desktop/Workspace.h"
#include "platform/files/Xdg.h"
#include "support/FakeVsock.h"
#include "support/TestEnv.h"
#include "vm/GuestRequests.h"

namespace tavrin {
namespace {

using namespace test;

TEST(GuestRequestsText, DecodeAndTrim) {
  struct Case {
    std::string bytes;
    std::optional<std::string> expected;
  };
  // Empty and invalid are different results: white space alone gives an empty string, while bytes
  // that are not valid UTF-8 give no string at all, even after good text as in "abc\xE2\x82".
  const Case cases[] = {
      {"open-url https://a.example\n", "open-url https://a.example"},
      {" \t\r\n bring-status \r\n", "bring-status"},
      {"\xC2\xA0x\xE2\x80\xA8", "x"},  // no-break space and line separator are white space
      {"   ", ""},
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF\xFE", std::nullopt},
      {"abc\xE2\x82", std::nullopt},   // cut in the middle of a character
      {"\xC0\xAF", std::nullopt},      // overlong
      {"\xED\xA0\x80", std::nullopt},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(GuestRequests::decodeAndTrim(c.bytes), c.expected) << c.bytes;
  // Two characters are three bytes here, since é takes two; a cut after two bytes would lose the
  // t.
  EXPECT_EQ(GuestRequests::prefixCharacters("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");
}

TEST(GuestRequestsText, OnlyHttpsLinksWithAHostCanBeOpened) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"https://example.com/path?q=1", "example.com"},
      {"https://user@tavrin.example:8443/x", "tavrin.example"},
      {"http://example.com", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"https:///no-host", std::nullopt},
      {"https:", std::nullopt},
      {"https:example.com", std::nullopt},
      {"https://", std::nullopt},
      {"https://?q", std::nullopt},
      {"HTTPS://example.com", std::nullopt},
      {"https://exa mple.com", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(GuestRequests::openableHost(c.url), c.host) << c.url;
}

class GuestRequestsTest : public HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    // Tests below compare the whole log or count its lines, so it has to start empty.
    clearHostLog();
    handlers = HostWiring::guestRequestHandlers(Xdg::home(), TavrinShared::supportDir(), ctx->work);
  }
  std::vector<std::string> opened;
  GuestRequests::Handlers handlers;
  // Reports success for whatever it is given, so an "unavailable" reply in these tests comes from
  // the checks made before the opener. It records into the fixture and must not outlive it.
  GuestRequests::Opener opener() {
    return [this](const std::string& url) {
      opened.push_back(url);
      return true;
    };
  }
};

TEST_F(GuestRequestsTest, RepliesToOpenURLRequests) {
  struct Case {
    std::string request;
    std::string reply;
    std::optional<std::string> opens;
  };
  // A request is refused as a whole: with a space inside the link, nothing is opened, not even the
  // part before the space. White space around the request does no harm, but the one between the
  // command and the link is required.
  const Case cases[] = {
      {"open-url https://example.com/a b\n", "unavailable\n", std::nullopt},
      {"open-url https://example.com/docs\n", "opened\n", "https://example.com/docs"},
      {"  open-url https://tavrin.example  \r\n", "opened\n", "https://tavrin.example"},
      {"open-url http://example.com", "unavailable\n", std::nullopt},
      {"open-url file:///etc/passwd", "unavailable\n", std::nullopt},
      {"open-url https:///x", "unavailable\n", std::nullopt},
      {"open-url", "unavailable\n", std::nullopt},
      {"open-url ", "unavailable\n", std::nullopt},
      {"open-urlhttps://example.com", "unavailable\n", std::nullopt},
      {"something else", "unavailable\n", std::nullopt},
      {"", "unavailable\n", std::nullopt},
      {"open-url https://example.com/\xFF", "unavailable\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // The record of links is per case, while the log gathers all the cases and is read after the
    // loop.
    opened.clear();
    EXPECT_EQ(GuestRequests::reply(c.request, opener(), handlers), c.reply) << c.request;
    if (c.opens) {
      EXPECT_EQ(opened, std::vector<std::string>{*c.opens}) << c.request;
    } else {
      EXPECT_TRUE(opened.empty()) << c.request;
    }
  }
  // Only the opened links are logged, by host.
  const std::string log = hostLog();
  EXPECT_NE(log.find(" opened link from TavrinOS: example.com\n"), std::string::npos);
  EXPECT_NE(log.find(" opened link from TavrinOS: tavrin.example\n"), std::string::npos);
  // Two of the cases open a link, hence two lines; a third would mean that a refused request was
  // logged too.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST_F(GuestRequestsTest, BringRequestsGoToTheBringJobAndAllButStatusAreLogged) {
  const std::string status = GuestRequests::reply("bring-status\n", opener(), handlers);
  EXPECT_EQ(status.back(), '\n');
  // The first newline is also the last character, so the reply is exactly one line.
  EXPECT_EQ(status.find('\n'), status.size() - 1);
  EXPECT_EQ(hostLog(), "");

  // Cut at 40 characters, not bytes: "é" is two bytes.
  const std::string request = "bring-start " + std::string(20, 'x') + "\xC3\xA9\xC3\xA9" + "yyyyyyyyyy";
  GuestRequests::reply(request + "\n", opener(), handlers);
  // "bring-start " is 12 characters, the x's are 20 and the é's 2, which makes 34 and leaves room
  // for 6 of the 10 y's. Counted in bytes, the é's would take 4 and only 4 y's would remain.
  const std::string expected = "bring-start " + std::string(20, 'x') + "\xC3\xA9\xC3\xA9" + "yyyyyy";
  EXPECT_NE(hostLog().find(" bring from Mac: " + expected + "\n"), std::string::npos) << hostLog();
  EXPECT_TRUE(opened.empty());
}

TEST_F(GuestRequestsTest, TheRequestIsReadOnceOnTheLoopAndAnsweredWithItsLinkOpenedThere) {
  std::vector<std::string> urls;
  auto open = GuestRequests::openOnLoop(loop, [&](const std::string& url, std::function<void()>) {
    EXPECT_TRUE(loop->isLoopThread());
    urls.push_back(url);
    return Status::OK();
  });
  struct Case {
    std::string request;
    std::string reply;
  };
  // A request longer than 2,100 bytes is cut there: the link below loses its end but still opens.
  const std::string longURL = "https://example.com/" + std::string(3000, 'p');
  const Case cases[] = {
      {"open-url https://example.com/x\n", "opened\n"},
      {"open-url " + longURL, "opened\n"},
      {"open-url http://example.com/x\n", "unavailable\n"},
  };
  for (const auto& c : cases) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The outer optional says whether the wait has ended, the inner one whether it ended with a
    // request.
    std::optional<std::optional<std::string>> read;
    auto waiting = GuestRequests::Waiting::start(*loop, pair[0], nullptr,
                                                 [&](std::optional<std::string> r) { read = std::move(r); });
    loop->drain();
    EXPECT_FALSE(read) << "nothing was sent yet";
    writeAll(pair[1], c.request);
    ASSERT_TRUE(loop->runUntil([&] { return read.has_value(); }));
    ASSERT_TRUE(*read);
    EXPECT_TRUE(waiting->finished());
    bool done = false;
    // The answer waits for the loop to open the link, so it needs a thread of its own: here on the
    // loop's thread it would wait for work that only this thread can run.
    std::thread worker([&] {
      GuestRequests::answer(pair[0], **read, handlers, open);
      ::close(pair[0]);
      // Posted, not set directly: `done` is a plain bool and is then written and read on the
      // loop's thread alone. It comes after the close, so the guest's end can be read to its end
      // below.
      loop->post([&] { done = true; });
    });
    ASSERT_TRUE(loop->runUntil([&] { return done; }));
    worker.join();
    EXPECT_EQ(readAll(pair[1]), c.reply);
    ::close(pair[1]);
  }
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0], "https://example.com/x");
  // The limit covers the whole request, and "open-url " takes 9 bytes of it: 2,100 - 9 = 2,091
  // bytes are left for the link.
  EXPECT_EQ(urls[1], ("open-url " + longURL).substr(9, GuestRequests::maxRequest - 9));
}

TEST_F(GuestRequestsTest, ALinkTheLoopDoesNotReachInTimeIsNeitherOpenedNorReported) {
  std::vector<std::string> urls;
  std::string reply;
  {
    // This opener lives only as long as the block, so the work it posted cannot lean on it later.
    // The last argument, 0.05, is how long the worker waits for the loop.
    auto open = GuestRequests::openOnLoop(
        loop,
        [&](const std::string& url, std::function<void()>) {
          urls.push_back(url);
          return Status::OK();
        },
        0.05);
    // The loop is not running (as after the host stopped it): the worker gives up, and its
    // request and stack are gone by the time the loop runs the posted work.
    std::thread worker(
        [&] { reply = GuestRequests::reply("open-url https://example.com/late", open, handlers); });
    worker.join();
  }
  EXPECT_EQ(reply, "unavailable\n");
  // Runs the work the worker left behind, which has to notice that its request was given up.
  loop->advance(1);
  EXPECT_TRUE(urls.empty()) << "the guest was told unavailable";
}

// Silence costs no worker: the wait is on the loop's clock, and ends as a closed connection does.
TEST_F(GuestRequestsTest, AGuestThatSendsNothingGetsUnavailable) {
  enum class Guest { closes, staysSilent, isGivenUpOn };
  for (Guest guest : {Guest::closes, Guest::staysSilent, Guest::isGivenUpOn}) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::optional<std::optional<std::string>> read;
    auto waiting = GuestRequests::Waiting::start(*loop, pair[0], nullptr,
                                                 [&](std::optional<std::string> r) { read = std::move(r); });
    // One second short of the limit: the silent guest then needs just one more, and the other two
    // are seen to end before it.
    loop->advance(GuestRequests::readTimeoutSeconds - 1);
    ASSERT_FALSE(read);
    switch (guest) {
      // The guest shuts only its sending side, so it can still read the reply. A close counts as
      // an empty request, not a missing one, and so goes through answer; silence and giving up
      // deliver no request and are replied to with answerSilence.
      case Guest::closes:
        ::shutdown(pair[1], SHUT_WR);
        ASSERT_TRUE(loop->runUntil([&] { return read.has_value(); }));
        EXPECT_EQ(*read, std::optional<std::string>(""));
        GuestRequests::answer(pair[0], **read, handlers, opener());
        break;
      case Guest::staysSilent:
        loop->advance(1);
        ASSERT_TRUE(read);
        EXPECT_FALSE(*read);
        GuestRequests::answerSilence(pair[0]);
        break;
      case Guest::isGivenUpOn:
        // The callback runs before giveUp returns, so no turn of the loop is needed.
        waiting->giveUp();
        ASSERT_TRUE(read);
        EXPECT_FALSE(*read);
        GuestRequests::answerSilence(pair[0]);
        break;
    }
    ::close(pair[0]);
    EXPECT_EQ(readAll(pair[1]), "unavailable\n");
    ::close(pair[1]);
  }
}

}  // namespace
}  // namespace tavrin
