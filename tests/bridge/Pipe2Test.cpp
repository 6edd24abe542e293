#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "bridge/Pipe2.h"
#include "support/FakeVsock.h"
#include "support/HostProcess.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

using namespace test;

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// A pipe between a "client" socket pair and a "guest" socket pair. The test keeps the far ends.
struct Bridged {
  int client = -1;  // the loopback client's end
  int guest = -1;   // the guest service's end
  int tcp = -1;     // Pipe2's tcp side
  int vsock = -1;   // Pipe2's vsock side
  std::shared_ptr<Pipe2> pipe;

  explicit Bridged(const std::shared_ptr<BridgedConnections>& table) {
    int a[2], b[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a);
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b);
    client = a[0], tcp = a[1], guest = b[0], vsock = b[1];
    pipe = std::make_shared<Pipe2>(UniqueFd(tcp), std::make_shared<VirtioSocketConnection>(vsock, 8923, 1024),
                                   *table);
    pipe->run();
  }
  ~Bridged() {
    if (client >= 0) ::close(client);
    if (guest >= 0) ::close(guest);
  }
};

class Pipe2Test : public HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    clearHostLog();
  }
  void TearDown() override {
    EXPECT_TRUE(eventually([this] { return table->liveCount() == 0; }));
    HomeFixture::TearDown();
  }
  std::shared_ptr<BridgedConnections> table = std::make_shared<BridgedConnections>();
};

TEST_F(Pipe2Test, AClientThatHalfClosesGetsTheWholeAnswer) {
  Bridged b(table);
  const std::string answer(300000, 'a');
  std::thread guest([&] {
    EXPECT_EQ(readAll(b.guest), "GET / HTTP/1.0\r\n\r\n");  // end of stream passed on
    writeAll(b.guest, answer);
    ::close(b.guest);
    b.guest = -1;
  });
  ASSERT_TRUE(writeAll(b.client, "GET / HTTP/1.0\r\n\r\n"));
  ::shutdown(b.client, SHUT_WR);
  EXPECT_EQ(readAll(b.client), answer);
  guest.join();
  EXPECT_TRUE(eventually([this] { return table->liveCount() == 0; }));
  // Both of the pipe's descriptors are closed once both directions are done.
  EXPECT_FALSE(isOpen(b.tcp));
  EXPECT_FALSE(isOpen(b.vsock));
  EXPECT_EQ(hostLog(), "");
}

TEST_F(Pipe2Test, AGuestThatSpeaksFirstAndClosesFirst) {
  Bridged b(table);
  ASSERT_TRUE(writeAll(b.guest, "hello from the guest\n"));
  ::close(b.guest);
  b.guest = -1;
  EXPECT_EQ(readAll(b.client), "hello from the guest\n");
  // One direction is done; the client may still be writing into the other.
  EXPECT_EQ(table->liveCount(), 1u);
  ::shutdown(b.client, SHUT_WR);
  EXPECT_TRUE(eventually([this] { return table->liveCount() == 0; }));
  EXPECT_FALSE(isOpen(b.tcp));
  EXPECT_FALSE(isOpen(b.vsock));
}

TEST_F(Pipe2Test, DropAllCutsEveryConnectionOnceWithOneLogLine) {
  table->dropAll();  // nothing live: nothing logged
  EXPECT_EQ(hostLog(), "");

  auto first = std::make_unique<Bridged>(table);
  auto second = std::make_unique<Bridged>(table);
  ASSERT_TRUE(writeAll(first->client, "x"));
  char c;
  ASSERT_EQ(::read(first->guest, &c, 1), 1);
  EXPECT_EQ(table->liveCount(), 2u);

  table->dropAll();
  table->dropAll();  // may still count connections whose threads have not finished
  // Both ends see end of stream at once.
  EXPECT_EQ(readAll(first->client), "");
  EXPECT_EQ(readAll(second->guest), "");
  EXPECT_TRUE(eventually([this] { return table->liveCount() == 0; }));
  EXPECT_FALSE(isOpen(first->tcp));
  EXPECT_FALSE(isOpen(second->vsock));

  std::string log = hostLog();
  EXPECT_NE(log.find(" bridge: closed 2 window connection(s) to the stopped TavrinOS\n"), std::string::npos)
      << log;
  size_t lines = std::count(log.begin(), log.end(), '\n');
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u);
}

// Two hosts in one process: cutting one host's connections leaves the other's open.
TEST_F(Pipe2Test, DropAllCutsOnlyItsOwnTablesConnections) {
  auto otherTable = std::make_shared<BridgedConnections>();
  Bridged mine(table);
  Bridged theirs(otherTable);
  table->dropAll();
  EXPECT_EQ(readAll(mine.client), "");
  EXPECT_TRUE(eventually([this] { return table->liveCount() == 0; }));
  EXPECT_EQ(otherTable->liveCount(), 1u);
  ASSERT_TRUE(writeAll(theirs.client, "still there"));
  char buf[11];
  ASSERT_EQ(::recv(theirs.guest, buf, sizeof buf, MSG_WAITALL), 11);
  EXPECT_EQ(std::string(buf, 11), "still there");
  otherTable->dropAll();
  EXPECT_TRUE(eventually([&] { return otherTable->liveCount() == 0; }));
}

// Every copy thread is joined: once the connections have ended only the one that ended
// last may be left unjoined, and a table's end cuts what is live and waits for all of them.
TEST_F(Pipe2Test, ATablesEndCutsItsConnectionsAndJoinsEveryCopyThread) {
  std::thread([] {}).join();  // a sanitizer's helper thread, started with the first one
  const size_t before = threadCount();
  auto own = std::make_shared<BridgedConnections>();
  std::vector<std::unique_ptr<Bridged>> ended, open;
  for (int i = 0; i < 20; ++i) ended.push_back(std::make_unique<Bridged>(own));
  for (auto& b : ended) {
    ::shutdown(b->client, SHUT_WR);
    ::shutdown(b->guest, SHUT_WR);
  }
  EXPECT_TRUE(eventually([&] { return own->liveCount() == 0; }));
  for (int i = 0; i < 3; ++i) open.push_back(std::make_unique<Bridged>(own));
  ASSERT_TRUE(writeAll(open[0]->client, "x"));
  char c;
  ASSERT_EQ(::read(open[0]->guest, &c, 1), 1);
  EXPECT_EQ(own->liveCount(), 3u);

  own.reset();
  // Nothing left to wait for: the end has joined them.
  EXPECT_EQ(threadCount(), before);
  for (auto& b : open) {
    EXPECT_EQ(readAll(b->client), "");
    EXPECT_EQ(readAll(b->guest), "");
    EXPECT_FALSE(isOpen(b->tcp));
    EXPECT_FALSE(isOpen(b->vsock));
  }
  EXPECT_EQ(hostLog(), "") << "a table's end is not a stop of the guest";
}

}  // namespace
}  // namespace tavrin
