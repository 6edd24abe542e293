/*
 * Tests how the app judges who holds the local port, and the listening socket itself. A status
 * record goes in with a check for live processes and comes out as not yet, ours or taken with a
 * text. The later tests replace the made-up inputs with real ones: a child process that has ended,
 * a second listener on a busy port, and a status file on disk that carries the test's own pid.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "basics/TavrinLoopback.h"
#include "basics/TavrinShared.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

using nlohmann::json;
using Kind = TavrinLoopback::Access::Kind;

// One status record and the access it must yield. The name is printed when the case fails.
struct AccessCase {
  const char* name;
  json status;
  TavrinLoopback::Access expected;
};

TEST(TavrinLoopbackAccess, ReadsThePidTheLoopbackRecordAndTheError) {
  // Only 4242 counts as alive, so the result does not depend on the processes of the machine.
  const std::set<int32_t> live = {4242};
  auto alive = [&](int32_t pid) { return live.count(pid) > 0; };
  const std::string other = "some other reason";
  // The pid is judged before the other fields: without a live one, even "taken" reads as not yet.
  // The large values guard against narrowing: 4294971538 is 2^32 + 4242 and would become the live
  // pid if cut to 32 bits. A float such as 4242.0 is accepted, but text and booleans are not.
  const AccessCase cases[] = {
      {"empty record", json::object(), TavrinLoopback::Access::notYet()},
      {"not an object", json::array({1, 2}), TavrinLoopback::Access::notYet()},
      {"no pid", {{"loopback", "taken"}}, TavrinLoopback::Access::notYet()},
      {"dead pid", {{"pid", 7}, {"loopback", "taken"}}, TavrinLoopback::Access::notYet()},
      {"zero pid", {{"pid", 0}}, TavrinLoopback::Access::notYet()},
      {"negative pid", {{"pid", -4242}}, TavrinLoopback::Access::notYet()},
      {"pid as text", {{"pid", "4242"}}, TavrinLoopback::Access::notYet()},
      {"pid as bool", {{"pid", true}}, TavrinLoopback::Access::notYet()},
      {"pid beyond 32 bits", {{"pid", 4294971538LL}}, TavrinLoopback::Access::notYet()},
      {"pid below 32 bits", {{"pid", -4294967296LL}}, TavrinLoopback::Access::notYet()},
      {"huge unsigned pid", {{"pid", 18446744073709551615ULL}}, TavrinLoopback::Access::notYet()},
      {"huge float pid", {{"pid", 1e300}}, TavrinLoopback::Access::notYet()},
      {"live pid, bound", {{"pid", 4242}, {"loopback", "bound"}}, TavrinLoopback::Access::ours()},
      {"live pid, no record", {{"pid", 4242}}, TavrinLoopback::Access::ours()},
      {"live pid as float", {{"pid", 4242.0}}, TavrinLoopback::Access::ours()},
      {"taken with empty error",
       {{"pid", 4242}, {"loopback", "taken"}, {"error", ""}},
       TavrinLoopback::Access::makeTaken(TavrinLoopback::takenText)},
      {"taken without error",
       {{"pid", 4242}, {"loopback", "taken"}},
       TavrinLoopback::Access::makeTaken(TavrinLoopback::takenText)},
      {"taken with error",
       {{"pid", 4242}, {"loopback", "taken"}, {"error", other}},
       TavrinLoopback::Access::makeTaken(other)},
      {"taken with non-text error",
       {{"pid", 4242}, {"loopback", "taken"}, {"error", 3}},
       TavrinLoopback::Access::makeTaken(TavrinLoopback::takenText)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TavrinLoopback::access(c.status, alive), c.expected) << c.name;
  }
}

TEST(TavrinLoopbackAccess, AliveMeansSignalZeroCanBeDelivered) {
  EXPECT_TRUE(TavrinLoopback::processAlive(static_cast<int32_t>(::getpid())));
  pid_t child = ::fork();
  // Leaves at once, without running the exit handlers and buffer flushes that the child inherited
  // from the test program.
  if (child == 0) ::_exit(0);
  // The child must be reaped before the check, because a zombie still accepts signal 0.
  int status;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(TavrinLoopback::processAlive(child));
  // To kill, pid 0 means the caller's own process group, so signal 0 would succeed. It has to be
  // refused separately.
  EXPECT_FALSE(TavrinLoopback::processAlive(0));
}

TEST(TavrinLoopbackText, FailureTexts) {
  // A port in use gets the fixed text that isTaken recognises; other errors name the port and the
  // error number.
  EXPECT_EQ(TavrinLoopback::failure(48030, EADDRINUSE), TavrinLoopback::takenText);
  EXPECT_EQ(TavrinLoopback::failure(48023, EACCES),
            "Tavrin couldn't open its local port 48023 (error " + std::to_string(EACCES) + ").");
  EXPECT_TRUE(TavrinLoopback::isTaken(TavrinLoopback::failure(48030, EADDRINUSE)));
  EXPECT_FALSE(TavrinLoopback::isTaken(TavrinLoopback::failure(48023, EACCES)));
}

uint16_t boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

TEST(TavrinLoopbackListen, ListensOnLoopbackAndReportsAPortInUse) {
  // Port 0 lets the kernel pick a free port, so the test does not clash with a running host.
  auto listened = TavrinLoopback::listen(0);
  ASSERT_TRUE(listened) << listened.message();
  const int fd = *listened;
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
  // SO_ACCEPTCONN reads 1 only once listen has been called, which a merely bound socket would not
  // show.
  int accepting = 0;
  len = sizeof accepting;
  ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len);
  EXPECT_EQ(accepting, 1);
  // A listening socket's queue length shows in TCP_INFO's tcpi_sacked: the system's maximum,
  // which here is far above the 64 that let bursts wait out SYN retries.
  tcp_info info{};
  len = sizeof info;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  const auto somaxconn = std::stoul(test::readFile("/proc/sys/net/core/somaxconn"));
  EXPECT_EQ(info.tcpi_sacked, somaxconn);
  EXPECT_GE(info.tcpi_sacked, 1024u);

  const uint16_t port = boundPort(fd);
  // The directory iterator holds a descriptor of its own while it counts. It does so in both
  // counts, so they still compare.
  const size_t before = std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
  // The first socket is still listening here, which is what makes this port busy.
  auto second = TavrinLoopback::listen(port);
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.status().code(), EADDRINUSE);
  // The failed socket was closed.
  EXPECT_EQ(static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {})),
            before);
  ::close(fd);
}

class TavrinLoopbackStatusFile : public test::HomeFixture {};

TEST_F(TavrinLoopbackStatusFile, ReadsTheStatusFileAfresh) {
  // No status file has been written yet, and that reads the same as the broken JSON below.
  EXPECT_EQ(TavrinShared::loopbackAccess().kind, Kind::notYet);
  test::writeFile(TavrinShared::statusFile(), "{not json");
  EXPECT_EQ(TavrinShared::loopbackAccess().kind, Kind::notYet);
  test::writeFile(TavrinShared::statusFile(),
                  json({{"pid", ::getpid()}, {"loopback", "taken"}, {"error", ""}}).dump());
  EXPECT_EQ(TavrinShared::loopbackAccess(), TavrinLoopback::Access::makeTaken(TavrinLoopback::takenText));
  // The same path with new content must give a new answer, so a result kept from the read above
  // would fail here.
  test::writeFile(TavrinShared::statusFile(), json({{"pid", ::getpid()}, {"loopback", "bound"}}).dump());
  EXPECT_EQ(TavrinShared::loopbackAccess().kind, Kind::ours);
}

}  // namespace
}  // namespace tavrin
