/*
 * Checks that a cold serial follows a console file, types its command once when the shell prompt
 * ends the text, and otherwise gives up without typing. The fixture appends console text and
 * advances a virtual clock, whose timer polls the serial and records outcomes until one is not
 * waiting. typed() then drains the serial's input to show what a guest would have received. The
 * last two tests need no clock and use the serial directly.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/TestEnv.h"
#include "vm/ColdBootstrapSerial.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using Outcome = ColdBootstrapSerial::Outcome;

// Spelled out here rather than taken from ColdBootstrapSerial, so that a change to the constant
// there fails a test. It ends in "# " with no newline, as a shell waiting for input leaves it.
const std::string prompt = "/bin/sh: 0: can't access tty; job control turned off\n# ";

// A console file the test appends to, a cold serial following it, and a 0.1-second
// poll on the virtual-time loop that records every outcome.
class ColdBootstrapSerialTest : public HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    console = home->path() / "console.log";
    // The file must exist before open(), which fails with ENOENT otherwise.
    writeFile(console, "");
    serial = ColdBootstrapSerial::open(console, loop->uptime(), 60).value();
    serial->arm(loop->uptime());
    // One copy serves the whole test, because arming again keeps the generation:
    // ArmMovesTheDeadline does so and still expects waiting.
    generation = serial->generation;
    timer = loop->every(0.1, [this] {
      Outcome o = serial->poll(generation, loop->uptime());
      outcomes.push_back(o);
      // The first outcome other than waiting stops the timer, so last() keeps that outcome and
      // endedAt its time.
      if (o.kind != Outcome::waiting) {
        endedAt = loop->uptime();
        timer->invalidate();
      }
    });
  }
  void TearDown() override {
    // The timer's callback uses serial, so it is stopped before serial is destroyed.
    timer->invalidate();
    serial.reset();
    HomeFixture::TearDown();
  }

  void append(const std::string& text) {
    // The stream closes on return, which flushes the text to the file before the next poll.
    std::ofstream out(console, std::ios::binary | std::ios::app);
    out << text;
  }

  // What the guest would read from its console input (never blocks).
  std::string typed() {
    int fd = serial->inputReadFD();
    // Without O_NONBLOCK the read would wait for ever once the pipe is empty. The old flags are
    // put back because the descriptor belongs to the serial. Reading consumes the text, so a
    // second call returns only what was typed since.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::fcntl(fd, F_SETFL, flags);
    return out;
  }

  // Before the first poll there is no outcome, and that counts as waiting.
  Outcome::Kind last() const { return outcomes.empty() ? Outcome::waiting : outcomes.back().kind; }

  fs::path console;
  std::unique_ptr<ColdBootstrapSerial> serial;
  std::string generation;
  std::shared_ptr<Timer> timer;
  std::vector<Outcome> outcomes;
  double endedAt = -1;
};

TEST_F(ColdBootstrapSerialTest, CommandIsTheExactTextTyped) {
  EXPECT_EQ(ColdBootstrapSerial::command.size(), 271u);
  EXPECT_EQ(ColdBootstrapSerial::command.back(), '\n');
  EXPECT_EQ(ColdBootstrapSerial::prompt, prompt);
}

TEST_F(ColdBootstrapSerialTest, DeliversOnceAfterPromptWithCarriageReturns) {
  append("[    0.000000] Linux version 6.1.0\r\n[    0.52] Run /bin/sh as init process\r\n");
  loop->advance(1);
  EXPECT_EQ(last(), Outcome::waiting);
  EXPECT_EQ(typed(), "");
  // The expected prompt has a bare newline, so this match also shows that carriage returns are
  // ignored.
  append("/bin/sh: 0: can't access tty; job control turned off\r\n# ");
  loop->advance(0.1);
  ASSERT_EQ(last(), Outcome::delivered);
  EXPECT_TRUE(serial->delivered);
  EXPECT_FALSE(serial->active);
  EXPECT_EQ(typed(), ColdBootstrapSerial::command);

  // Every later poll, even with the prompt again, is inactive and types nothing.
  append("\n" + prompt);
  // The timer stopped at delivery, so later polls have to be made by hand.
  EXPECT_EQ(serial->poll(generation, loop->uptime()).kind, Outcome::inactive);
  EXPECT_EQ(typed(), "");
}

TEST_F(ColdBootstrapSerialTest, PromptSplitAcrossPollsAnywhere) {
  // The prompt has 55 characters, so the cuts run from 1 to 54 and neither piece is empty. Cut 53,
  // for example, leaves just "# " for the second poll.
  for (size_t cut = 1; cut < prompt.size(); ++cut) {
    SCOPED_TRACE(cut);
    // A serial delivers only once, so each cut needs a new one. The pairs still balance: the first
    // TearDown() ends the framework's SetUp(), and the last SetUp() is ended by the framework.
    // outcomes is not cleared, so last() speaks for the new serial only after an advance.
    TearDown();
    SetUp();
    append("boot\n" + prompt.substr(0, cut));
    loop->advance(0.1);
    EXPECT_EQ(last(), Outcome::waiting);
    append(prompt.substr(cut));
    loop->advance(0.1);
    EXPECT_EQ(last(), Outcome::delivered);
    EXPECT_EQ(typed(), ColdBootstrapSerial::command);
  }
}

TEST_F(ColdBootstrapSerialTest, StrayOutputAfterPromptDefersTheMatch) {
  append(prompt + "[    3.1] random: crng init done\n");
  loop->advance(0.1);
  EXPECT_EQ(last(), Outcome::waiting);
  loop->advance(5);
  EXPECT_EQ(last(), Outcome::waiting) << "the prompt no longer ends the text";
  EXPECT_EQ(typed(), "");
  // A fresh prompt at the end of the text is enough; the earlier one and the stray line do not
  // spoil it.
  append("\n" + prompt);
  loop->advance(0.1);
  EXPECT_EQ(last(), Outcome::delivered);
  EXPECT_EQ(typed(), ColdBootstrapSerial::command);
}

TEST_F(ColdBootstrapSerialTest, KeepsOnlyTheLastKibibyteBetweenPolls) {
  append(std::string(5000, 'x'));
  loop->advance(0.1);
  // 5000 characters shrink to the last 1024, still far more than the 55 of a prompt, so a prompt
  // split between polls is not lost.
  EXPECT_EQ(serial->tail.size(), 1024u);
  append(prompt);
  loop->advance(0.1);
  EXPECT_EQ(last(), Outcome::delivered);
}

TEST_F(ColdBootstrapSerialTest, OldGenerationIsInactiveAndChangesNothing) {
  append("partial output");
  loop->advance(0.1);
  const std::string tailBefore = serial->tail;
  append(prompt);
  // The prompt is already in the file, but a poll with another generation must not read it.
  // Otherwise the timer's next poll would find nothing new and miss it.
  EXPECT_EQ(serial->poll("00000000-0000-0000-0000-000000000000", loop->uptime()).kind, Outcome::inactive);
  EXPECT_TRUE(serial->active);
  EXPECT_FALSE(serial->delivered);
  EXPECT_EQ(serial->tail, tailBefore);
  EXPECT_EQ(typed(), "");
  loop->advance(0.1);
  EXPECT_EQ(last(), Outcome::delivered) << "the current generation still sees the prompt";
}

TEST_F(ColdBootstrapSerialTest, NoPromptWithinSixtySecondsFailsWithoutTyping) {
  // A lone "# " is not the prompt; the line before it has to match too.
  append("[    0.0] booting\n# ");
  loop->advance(59.8);
  EXPECT_EQ(last(), Outcome::waiting);
  loop->advance(1);
  ASSERT_EQ(last(), Outcome::failed);
  EXPECT_EQ(outcomes.back().message, "Cold bootstrap shell readiness timed out; no command sent");
  // Polls are 0.1 seconds apart, so the failure may come one step after the deadline; the extra
  // 0.01 allows for rounding.
  EXPECT_NEAR(endedAt, 60.0, 0.11);
  EXPECT_FALSE(serial->active);
  EXPECT_FALSE(serial->delivered);
  append(prompt);
  EXPECT_EQ(serial->poll(generation, loop->uptime()).kind, Outcome::inactive);
  EXPECT_EQ(typed(), "");
}

TEST_F(ColdBootstrapSerialTest, ArmMovesTheDeadline) {
  loop->advance(50);
  // Arming at 50 moves the deadline from 60 to 110, so the serial still waits at 109 and has
  // failed by 111.
  serial->arm(loop->uptime());
  loop->advance(59);
  EXPECT_EQ(last(), Outcome::waiting);
  loop->advance(2);
  EXPECT_EQ(last(), Outcome::failed);
}

TEST_F(ColdBootstrapSerialTest, CancelledWaitIsInactive) {
  serial->cancelWaiting();
  append(prompt);
  loop->advance(0.1);
  EXPECT_EQ(last(), Outcome::inactive);
  EXPECT_EQ(typed(), "");
  // Closing comes last because typed() above still needs the descriptor, which is -1 from here on.
  serial->closeAfterStop();
  EXPECT_EQ(serial->inputReadFD(), -1);
}

TEST(ColdBootstrapSerial, ConsoleThatCannotBeRead) {
  TempDir dir;
  auto missing = ColdBootstrapSerial::open(dir / "missing.log", 0, 60);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().code(), ENOENT);

  // A folder opens but every read fails.
  auto opened = ColdBootstrapSerial::open(dir.path(), 0, 60);
  ASSERT_TRUE(opened) << opened.message();
  ColdBootstrapSerial& serial = **opened;
  // Time 1 is well inside the 60 seconds, so this failure comes from the read and not from the
  // deadline.
  Outcome o = serial.poll(serial.generation, 1);
  EXPECT_EQ(o.kind, Outcome::failed);
  EXPECT_EQ(o.message, "Cold bootstrap serial I/O failed; command will not be retried");
  EXPECT_FALSE(serial.active);
  EXPECT_EQ(serial.poll(serial.generation, 1.1).kind, Outcome::inactive);
}

TEST(ColdBootstrapSerial, GenerationsAreRandomUUIDs) {
  TempDir dir;
  writeFile(dir / "c.log", "");
  // Both serials get the same file, time and timeout, so nothing passed in can account for
  // different generations.
  auto first = ColdBootstrapSerial::open(dir / "c.log", 0, 60),
       second = ColdBootstrapSerial::open(dir / "c.log", 0, 60);
  ASSERT_TRUE(first && second);
  ColdBootstrapSerial &a = **first, &b = **second;
  EXPECT_NE(a.generation, b.generation);
  EXPECT_EQ(a.generation.size(), 36u);
  // In a UUID's text of 36 characters, index 14 follows 8 digits, a hyphen, 4 digits and a hyphen.
  // It is the version digit, and 4 means random.
  EXPECT_EQ(a.generation[14], '4');
}

}  // namespace
}  // namespace tavrin::test
