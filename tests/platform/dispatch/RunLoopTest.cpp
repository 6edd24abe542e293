#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "base/WeakSelf.h"
#include "basics/Log.h"
#include "platform/dispatch/RealRunLoop.h"
#include "platform/dispatch/VirtualRunLoop.h"

namespace tavrin {
namespace {

TEST(VirtualRunLoop, RunsEqualTimesInSchedulingOrderAndTimersByTime) {
  VirtualRunLoop loop;
  std::vector<std::string> order;
  loop.after(2, [&] { order.push_back("b2"); });
  loop.after(1, [&] { order.push_back("a1"); });
  loop.after(2, [&] { order.push_back("c2"); });
  loop.post([&] { order.push_back("posted"); });
  loop.advance(1.5);
  EXPECT_EQ(order, (std::vector<std::string>{"posted", "a1"}));
  loop.advance(0.5);
  EXPECT_EQ(order, (std::vector<std::string>{"posted", "a1", "b2", "c2"}));
  EXPECT_DOUBLE_EQ(loop.uptime(), 2.0);
}

// Callbacks of an object that the loop still holds once the object has gone.
TEST(VirtualRunLoop, WeakSelfCallbacksRunOnlyWhileTheirObjectLives) {
  struct Counter {
    int calls = 0;
    WeakSelf<Counter> self{this};
  };
  VirtualRunLoop loop;
  auto kept = std::make_unique<Counter>();
  auto gone = std::make_unique<Counter>();
  auto forgotten = std::make_unique<Counter>();
  int seen = 0;
  for (Counter* c : {kept.get(), gone.get(), forgotten.get()})
    loop.every(1, c->self.bind([&seen](Counter& counter) {
      ++counter.calls;
      ++seen;
    }));
  loop.advance(1);
  EXPECT_EQ(seen, 3);
  gone.reset();
  forgotten->self.forget();
  loop.advance(2);
  EXPECT_EQ(kept->calls, 3);
  EXPECT_EQ(forgotten->calls, 1);
  EXPECT_EQ(seen, 5);
}

TEST(VirtualRunLoop, RepeatingTimerInvalidatedFromItsOwnCallback) {
  VirtualRunLoop loop;
  int fired = 0;
  std::shared_ptr<Timer> t;
  t = loop.every(3, [&] {
    if (++fired == 2) t->invalidate();
  });
  loop.advance(30);
  EXPECT_EQ(fired, 2);
  EXPECT_FALSE(t->isValid());
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST(VirtualRunLoop, TimeSeenInsideCallbacksIsTheirDueTime) {
  VirtualRunLoop loop(1000);
  std::vector<double> seen;
  loop.every(0.2, [&] { seen.push_back(loop.uptime()); });
  loop.advance(0.7);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NEAR(seen[2], 0.6, 1e-9);
  EXPECT_NEAR(loop.now(), 1000.7, 1e-9);
}

TEST(VirtualRunLoop, WorkPostedFromOtherThreadsRunsOnTheLoop) {
  VirtualRunLoop loop;
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  std::thread::id ran;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 100; ++k)
        loop.post([&] {
          ran = std::this_thread::get_id();
          ++count;
        });
    });
  EXPECT_TRUE(loop.runUntil([&] { return count == 800; }, 10));
  for (auto& t : threads) t.join();
  EXPECT_EQ(ran, std::this_thread::get_id());
}

TEST(VirtualRunLoop, LocalHourFollowsClockAndOffset) {
  VirtualRunLoop loop;
  loop.setNow(1'800'000'000.0 - (1'800'000'000LL % 86400) + 2 * 3600);  // 02:00 UTC
  EXPECT_EQ(loop.localHour(), 2);
  loop.setUTCOffset(3600);
  EXPECT_EQ(loop.localHour(), 3);
  loop.advance(5400);
  EXPECT_EQ(loop.localHour(), 4);
}

// What escapes a callback or a timer is logged with where it ran; the loop keeps serving,
// and a repeating timer that threw keeps its schedule.
template <typename Loop>
void throwingCallbacksDoNotEndTheLoop(Loop& loop, const std::function<void(double)>& wait) {
  std::vector<std::string> ran;
  int ticks = 0;
  auto timer = loop.every(0.01, [&] {
    if (++ticks == 1) throw std::runtime_error("tick failed");
  });
  loop.post([] { throw std::runtime_error("bad answer"); });
  loop.post([] { throw 42; });
  loop.post([&] { ran.push_back("after"); });
  // A loop made without a writer: the bare messages on standard error.
  testing::internal::CaptureStderr();
  wait(0.05);
  std::string err = testing::internal::GetCapturedStderr();
  timer->invalidate();
  EXPECT_EQ(ran, std::vector<std::string>{"after"});
  EXPECT_GE(ticks, 2);
  EXPECT_NE(err.find("a callback posted to the main loop threw: bad answer"), std::string::npos) << err;
  EXPECT_NE(err.find("a callback posted to the main loop threw: an exception that is not a std::exception"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("a timer on the main loop threw: tick failed"), std::string::npos) << err;
}

TEST(VirtualRunLoop, ThrowingCallbacksAreLoggedAndTheLoopGoesOn) {
  VirtualRunLoop loop;
  throwingCallbacksDoNotEndTheLoop(loop, [&](double seconds) { loop.advance(seconds); });
}

TEST(VirtualRunLoop, EachLoopReportsToTheWriterItWasMadeWith) {
  std::vector<std::string> first, second;
  VirtualRunLoop a(VirtualRunLoop::defaultEpoch, [&](const std::string& line) { first.push_back(line); });
  VirtualRunLoop b(VirtualRunLoop::defaultEpoch, [&](const std::string& line) { second.push_back(line); });
  a.post([] { throw std::runtime_error("in a"); });
  a.drain();
  b.post([] { throw std::runtime_error("in b"); });
  b.drain();
  EXPECT_EQ(first,
            std::vector<std::string>{"a callback posted to the main loop threw: in a; the host goes on"});
  EXPECT_EQ(second,
            std::vector<std::string>{"a callback posted to the main loop threw: in b; the host goes on"});
}

TEST(RealRunLoop, ThrowingCallbacksAreLoggedAndTheLoopGoesOn) {
  RealRunLoop loop;
  throwingCallbacksDoNotEndTheLoop(loop, [&](double seconds) {
    loop.after(seconds, [&] { loop.stop(); });
    loop.run();
  });
}

}  // namespace
}  // namespace tavrin
