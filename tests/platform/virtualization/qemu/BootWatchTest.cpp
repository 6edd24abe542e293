// The boot watch on virtual time: a guest that shows no life within the limit is given up, the
// console's first byte or the device's handshake counts as life, and one verdict only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "base/UniqueFd.h"
#include "platform/dispatch/VirtualRunLoop.h"
#include "platform/virtualization/qemu/BootWatch.h"
#include "support/TestEnv.h"

namespace tavrin::test {
namespace {

// Drives a watch with a 30 second limit through a table of cases, each on a fresh virtual loop
// whose clock the test advances. A case starts the watch on a file, a pipe or no descriptor, gives
// at most one sign and then runs well past the limit. The callback records the verdict, how often
// it came and at what uptime, and the checks at the end compare these with the case.
TEST(BootWatch, GivesUpOnAGuestThatShowsNoLifeInTime) {
  enum class Console { file, pipe, none };
  struct Case {
    const char* name;
    Console console;
    double at;  // when the sign comes; < 0 for none
    enum { write, handshake, cancel } sign;
    std::optional<bool> verdict;
    double verdictAt;
  };
  const std::vector<Case> cases = {
      {"a silent guest is given up at the limit, not before", Console::file, -1, Case::write, false, 30},
      {"the console's first byte", Console::file, 5, Case::write, true, 5},
      {"the device's handshake with a silent console", Console::file, 12, Case::handshake, true, 12},
      {"a console that is a pipe leaves the handshake", Console::pipe, 3, Case::handshake, true, 3},
      {"no console at all", Console::none, -1, Case::write, false, 30},
      {"a watch cancelled gives no verdict", Console::file, 2, Case::cancel, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loop = std::make_shared<VirtualRunLoop>();
    TempDir dir;
    UniqueFd console;
    int pipeFds[2] = {-1, -1};
    if (c.console == Console::file)
      console.reset(::open((dir / "console.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (c.console == Console::pipe) {
      ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
      // The UniqueFd owns the write end from here, so only the read end is closed by hand at the
      // bottom of the loop.
      console.reset(pipeFds[1]);
    }
    std::optional<bool> verdict;
    int verdicts = 0;
    double verdictAt = -1;
    auto watch = BootWatch::start(loop, console ? console.get() : -1, 30, [&](bool alive) {
      verdict = alive;
      ++verdicts;
      verdictAt = loop->uptime();
    });
    // Only the regular file is watched for output; with a pipe or -1 the handshake and the limit
    // are what is left.
    EXPECT_EQ(watch->watchesConsole(), c.console == Console::file);
    if (c.at >= 0) {
      loop->advance(c.at);
      // Asks whether a verdict exists, not what it is, so an early false fails here too.
      EXPECT_FALSE(verdict);
      if (c.sign == Case::write) {
        ASSERT_EQ(::write(console.get(), "[    0.0] Linux\n", 16), 16);
        // The loop has to run for the write to be noticed, but its clock must stay at 5, since
        // verdictAt is compared to within 1e-6.
        EXPECT_TRUE(loop->runUntil([&] { return verdict.has_value(); }, 10));
      } else if (c.sign == Case::handshake) {
        watch->alive();
      } else {
        watch->cancel();
        // Output that arrives after the cancel must not bring a verdict, even once the loop has
        // drained.
        if (console) {
          ASSERT_EQ(::write(console.get(), "late\n", 5), 5);
        }
        loop->drain();
      }
    } else {
      loop->advance(29.9);
      EXPECT_FALSE(verdict) << "before the limit";
    }
    // Crosses the limit in every case. The silent guest goes from 29.9 to 89.9 and is given up at
    // 30; the one alive at 5 goes to 65, where a limit still armed would raise the count to 2.
    loop->advance(60);
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(verdicts, c.verdict ? 1 : 0);
    if (c.verdict) {
      EXPECT_NEAR(verdictAt, c.verdictAt, 1e-6);
    }
    if (pipeFds[0] >= 0) ::close(pipeFds[0]);
  }
}

}  // namespace
}  // namespace tavrin::test
