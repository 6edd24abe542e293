// The host-guest wire contract written out as literals. Host, guest and the other tests all
// read the same constants, so an accidental edit of one passes everywhere else: only this
// copy catches it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <thread>

#include "base/UniqueFd.h"
#include "protocol/ColdBootstrap.h"
#include "protocol/GuestServices.h"
#include "protocol/HybridVsock.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace GS = GuestServices;

// The numbers are spelled out on purpose; taking the expected side from the constants would make
// the test agree with any edit.
TEST(WireContract, VsockPorts) {
  struct Case {
    const char* what;
    uint32_t port;
    uint32_t expected;
  };
  // Each entry names its type so that the braced list can be deduced as a list of Case; bare
  // braces would not compile in this loop.
  for (const Case& c : {
           Case{"user interface", GS::userInterface.port, 8923},
           Case{"setup service", GS::setup.port, 8930},
           Case{"control port", GS::control.port, 9100},
           Case{"host link", GS::hostLink.port, 9101},
           Case{"developer shell", GS::developerShell.port, 9200},
       })
    EXPECT_EQ(c.port, c.expected) << c.what;
}

// The views compare by content, so a changed letter, dash or slash fails. A failure prints both
// words, which is why the cases carry no separate name.
TEST(WireContract, Words) {
  struct Case {
    std::string_view actual;
    std::string_view expected;
  };
  // The bring- prefix is pinned along with the four requests that begin with it, so changing the
  // prefix or one request alone shows up here.
  for (const Case& c : {
           // control port command words
           Case{GS::Command::poweroff, "poweroff"},
           Case{GS::Command::work, "work"},
           Case{GS::Command::updateStatus, "update-status"},
           Case{GS::Command::updateInbox, "update-inbox"},
           Case{GS::Command::updateCheck, "update-check"},
           Case{GS::Command::updateRequestClear, "update-request-clear"},
           Case{GS::Command::updatePostponeClear, "update-postpone-clear"},
           Case{GS::Command::updateHeadsup, "update-headsup"},
           Case{GS::Command::updateHeadsupClear, "update-headsup-clear"},
           Case{GS::Command::testersChannel, "testers-channel"},
           Case{GS::Command::updatePhase, "update-phase"},
           Case{GS::Command::freeze, "freeze"},
           Case{GS::Command::thaw, "thaw"},
           Case{GS::Command::updateNow, "update-now"},
           Case{GS::Command::updateAuto, "update-auto"},
           Case{GS::Command::updateLog, "update-log"},
           // host link requests
           Case{GS::HostRequest::openURL, "open-url"},
           Case{GS::HostRequest::bringPrefix, "bring-"},
           Case{GS::HostRequest::bringScan, "bring-scan"},
           Case{GS::HostRequest::bringPack, "bring-pack"},
           Case{GS::HostRequest::bringStatus, "bring-status"},
           Case{GS::HostRequest::bringClear, "bring-clear"},
           // HTTP paths and share tags
           Case{GS::setupHealthPath, "/healthz"},
           Case{GS::uxHealthPath, "/tavrin/health"},
           Case{GS::maintenancePath, "/tavrin/v1/maintenance"},
           Case{GS::filesShareTag, "tavrin-files"},
           Case{GS::updateShareTag, "tavrin-update"},
       })
    EXPECT_EQ(c.actual, c.expected);
}

// The command is one shell line. Steps joined by semicolons go on after a failure, but the exec
// stands behind && and runs only if the update share was mounted. The closing line feed belongs to
// the command: without it a shell reading its input would keep waiting.
TEST(WireContract, ColdBootstrapCommandAndPrompt) {
  EXPECT_EQ(
      ColdBootstrap::command,
      "mount -t proc proc /proc 2>/dev/null; mount -t sysfs sysfs /sys 2>/dev/null; mount -o remount,rw /; "
      "mkdir -p /run/tavrin-update; mount -t virtiofs -o ro tavrin-update /run/tavrin-update && exec "
      "/usr/bin/python3 /run/tavrin-update/source/next/guest/cold-bootstrap.py init\n");
  EXPECT_EQ(ColdBootstrap::command.size(), 271u);
  // The prompt ends in "# " with no line feed, so code that waits for a complete line would not
  // see its end.
  EXPECT_EQ(ColdBootstrap::prompt, "/bin/sh: 0: can't access tty; job control turned off\n# ");
}

// The builders add the line feed, while the parsers take the line without it, which is the form
// readLine returns.
TEST(WireContract, HybridVsockNamesAndLines) {
  EXPECT_EQ(HybridVsock::guestSocket("/run/v"), "/run/v/vsock.sock");
  // A connection towards the host has a socket per port, named by adding an underscore and the
  // port to the guest socket's name.
  EXPECT_EQ(HybridVsock::hostSocket("/run/v", 9101), "/run/v/vsock.sock_9101");
  EXPECT_EQ(HybridVsock::connectLine(9100), "CONNECT 9100\n");
  EXPECT_EQ(HybridVsock::okLine(49152), "OK 49152\n");

  EXPECT_EQ(HybridVsock::parseConnect("CONNECT 9100"), 9100u);
  // 4294967295 is the largest 32-bit value and must pass; one more, 4294967296, is refused in the
  // CONNECT list below rather than wrapping to 0.
  EXPECT_EQ(HybridVsock::parseOK("OK 4294967295"), 4294967295u);
  // The form is strict: one space, upper case, plain decimal digits and nothing after them. A
  // sign, a 0x prefix or a second space makes the line invalid.
  for (const char* bad : {"CONNECT", "CONNECT ", "connect 9100", "CONNECT  9100", "CONNECT 9100 ",
                          "CONNECT -1", "CONNECT 4294967296", "CONNECT 0x10", "OK 1"})
    EXPECT_FALSE(HybridVsock::parseConnect(bad)) << bad;
  for (const char* bad : {"OK", "OK ", "ok 1", "OK x", "OK 1 2", "NO 1", "CONNECT 1"})
    EXPECT_FALSE(HybridVsock::parseOK(bad)) << bad;
}

// A guest service may speak first: the bytes right after the OK line belong to it.
TEST(WireContract, HandshakeLeavesTheBytesAfterTheOKLine) {
  test::TempDir dir;
  // The socket has to exist before the connect further down, or that would fail with ENOENT
  // instead of reaching the handshake.
  auto listening = HybridVsock::listenUnix(HybridVsock::guestSocket(dir.path()));
  ASSERT_TRUE(listening) << listening.message();
  // The thread borrows the descriptor's number while listening keeps ownership, so listening may
  // be reset only after the join.
  int listener = listening->get();
  std::string heard;
  // connectToGuest waits for the answer to its CONNECT line, so the guest's side must run on a
  // thread of its own.
  std::thread guest([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    auto line = HybridVsock::readLine(fd);
    heard = line ? *line : "<none>";
    // OK line and banner go out in one write, so the banner can already be waiting when the OK
    // line is read. A client that reads in larger chunks would swallow part of it.
    std::string answer = HybridVsock::okLine(7) + "banner";
    EXPECT_EQ(::write(fd, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    ::close(fd);
  });
  auto connected = HybridVsock::connectToGuest(dir.path(), 9100, 5);
  // Join before the first ASSERT: a failing one returns from the test, and destroying a thread
  // that is still joinable ends the process. The join also makes it correct to read heard here.
  guest.join();
  listening->reset();
  ASSERT_TRUE(connected) << connected.message();
  EXPECT_EQ(heard, "CONNECT 9100");
  EXPECT_EQ(connected->assignedPort, 7u);
  std::string rest;
  char buf[64];
  ssize_t n;
  while ((n = ::read(connected->fd.get(), buf, sizeof buf)) > 0) rest.append(buf, static_cast<size_t>(n));
  // The loop above ends once the guest has closed its side, so this compares everything left in
  // the stream.
  EXPECT_EQ(rest, "banner");
}

TEST(WireContract, AnythingButOKIsARefusal) {
  // Four ways to fail: a wrong word, OK without a port, a correct text cut off before its line
  // feed, and a stream that ends with no answer.
  for (const char* answer : {"NO 7\nbanner", "OK\n", "OK 7", ""}) {
    test::TempDir dir;
    auto listening = HybridVsock::listenUnix(HybridVsock::guestSocket(dir.path()));
    ASSERT_TRUE(listening) << listening.message();
    int listener = listening->get();
    std::thread guest([&] {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      (void)HybridVsock::readLine(fd);
      // For the empty answer this is 0: nothing is sent, and the close that follows is what the
      // client sees.
      const size_t size = std::char_traits<char>::length(answer);
      EXPECT_EQ(::write(fd, answer, size), static_cast<ssize_t>(size));
      ::close(fd);
    });
    auto connected = HybridVsock::connectToGuest(dir.path(), 9100, 5);
    guest.join();
    listening->reset();
    EXPECT_FALSE(connected) << "answer: " << answer;
    // The client gives the same sentence for all four, so the text does not tell a bad answer from
    // a missing one.
    EXPECT_EQ(connected.message(), "Connection to guest port 9100 was refused.");
  }
  // No guest listening: the connect's own reason, with its errno.
  test::TempDir empty;
  // With no socket file the handshake is not reached, and the message says "failed" with a reason
  // instead of "refused".
  auto connected = HybridVsock::connectToGuest(empty.path(), 9100, 5);
  EXPECT_EQ(connected.message(), "Connection to guest port 9100 failed: No such file or directory");
  EXPECT_EQ(connected.status().code(), ENOENT);
}

// A line is read up to its line feed and no further; a line that never ends is no line.
TEST(WireContract, ReadLineStopsAtTheLineFeedAndRefusesWhatIsNoLine) {
  // Success is decided by why, not by line: a lone line feed is a valid empty line, so an empty
  // line cannot stand for failure.
  struct Case {
    std::string bytes;
    std::string line;  // empty: failed with `why`
    std::string why;
  };
  // The limit is tested one byte over: 65 characters before the line feed against 64 allowed.
  for (const Case& c : {Case{"CONNECT 9100\nrest", "CONNECT 9100", ""}, Case{"\n", "", ""},
                        Case{"CONNECT 9100", "", "the stream ended before the line did"},
                        Case{std::string(65, 'x') + "\n", "", "a line longer than 64 bytes"}}) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd ours(pair[0]), theirs(pair[1]);
    // The bytes are small enough for the socket's buffer, so writing before anyone reads does not
    // block.
    ASSERT_TRUE(writeAll(theirs.get(), c.bytes));
    // Closing this end gives the reader an end of stream. Without it the case that lacks a line
    // feed would wait for more, and readAll would not finish.
    theirs.reset();
    auto line = HybridVsock::readLine(ours.get());
    if (c.why.empty()) {
      ASSERT_TRUE(line) << c.bytes << ": " << line.message();
      EXPECT_EQ(*line, c.line);
      std::string rest;
      EXPECT_TRUE(readAll(ours.get(), rest));
      // The 1 skips the line feed itself: for "CONNECT 9100\nrest" that is 12 + 1 = 13, which
      // leaves "rest".
      EXPECT_EQ(rest, c.bytes.substr(c.line.size() + 1)) << "nothing past the line feed is taken";
    } else {
      EXPECT_FALSE(line) << c.bytes;
      EXPECT_EQ(line.message(), c.why);
    }
  }
}

// A Unix socket's failures carry the errno and its text.
TEST(WireContract, UnixSocketFailuresSayWhy) {
  test::TempDir dir;
  // At this level the message is the errno's text alone; connectToGuest puts its sentence about
  // the port in front of it.
  auto refused = HybridVsock::connectUnix(dir.path() / "nobody.sock");
  EXPECT_EQ(refused.status().code(), ENOENT);
  EXPECT_EQ(refused.message(), "No such file or directory");
  // The name alone has maxSocketPath characters, so with the folder and the slash before it the
  // path is surely too long, wherever the temporary folder lies.
  const std::filesystem::path tooLong = dir.path() / std::string(HybridVsock::maxSocketPath, 'x');
  EXPECT_EQ(HybridVsock::listenUnix(tooLong).status().code(), ENAMETOOLONG);
  EXPECT_EQ(HybridVsock::connectUnix(tooLong).status().code(), ENAMETOOLONG);
  // The good case in the same folder shows that the failures above come from the paths and not
  // from the folder.
  auto listening = HybridVsock::listenUnix(dir.path() / "ok.sock");
  ASSERT_TRUE(listening) << listening.message();
  EXPECT_TRUE(HybridVsock::connectUnix(dir.path() / "ok.sock"));
}

}  // namespace
}  // namespace tavrin
