// `tavrinctl post` against a stand-in host on the command socket: it succeeds only once the
// host has said it read the word.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/UniqueFd.h"
#include "protocol/CommandChannel.h"
#include "support/HostProcess.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Runs the real tavrinctl binary once per scripted reply, while a thread in the test takes its
// connection. The listener has to exist before the child starts, since connecting to a path nobody
// listens on fails. The thread keeps the line it heard, replies and hangs up, and the test then
// compares exit code, line and output.
UniqueFd listenAt(const fs::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 4) != 0)
    return UniqueFd();
  return fd;
}

class TavrinctlPost : public test::HomeFixture {};

TEST_F(TavrinctlPost, ExitsNonZeroWithOneLineWhenTheHostDidNotTakeTheWord) {
  struct Case {
    const char* host;
    std::string reply;  // after reading the line; then the host closes
    int exit;
    std::string said;
  };
  const Case cases[] = {
      {"acknowledges it", "posted restart\n", 0, ""},
      {"acknowledges another word", "posted stop\n", 1,
       "tavrinctl: Tavrin Host did not acknowledge the word restart\n"},
      {"closes without a word", "", 1, "tavrinctl: Tavrin Host did not acknowledge the word restart\n"},
  };
  const fs::path socketPath = CommandChannel::socketPath().value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Closing a listener leaves its socket file behind and bind fails on an existing path, so each
    // round clears the last one's.
    fs::remove(socketPath);
    UniqueFd listening = listenAt(socketPath);
    ASSERT_TRUE(listening);
    std::string heard;
    std::thread host([&] {
      UniqueFd conn(::accept(listening.get(), nullptr, nullptr));
      // Stops at the newline, which is not kept, and also at end of file or a read error.
      char ch;
      while (::read(conn.get(), &ch, 1) == 1 && ch != '\n') heard += ch;
      writeAll(conn.get(), c.reply);
    });
    const fs::path out = home->path() / "ctl.out";
    fs::remove(out);
    test::ChildProcess ctl(test::binDir() / "tavrinctl", {"post", "restart"}, {}, out);
    auto status = ctl.waitExit(20);
    // The thread writes heard without a lock, so it must be joined before heard is read.
    host.join();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.exit);
    EXPECT_EQ(heard, "post restart");
    EXPECT_EQ(test::readFile(out), c.said);
  }
}

}  // namespace
}  // namespace tavrin
