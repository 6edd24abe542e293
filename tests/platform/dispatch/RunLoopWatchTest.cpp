#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/dispatch/RealRunLoop.h"
#include "platform/dispatch/VirtualRunLoop.h"
#include "platform/foundation/Process.h"

namespace tavrin {
namespace {

// Drives either loop the same way: the virtual one on this thread, the real one on its own.
class Driver {
 public:
  explicit Driver(bool real) {
    if (real) {
      real_ = std::make_shared<RealRunLoop>();
      loop_ = real_;
      thread_ = std::thread([r = real_] { r->run(); });
    } else {
      virtual_ = std::make_shared<VirtualRunLoop>();
      loop_ = virtual_;
    }
  }
  ~Driver() {
    if (real_) {
      real_->stop();
      thread_.join();
    }
  }
  RunLoop& loop() { return *loop_; }
  bool until(const std::function<bool()>& pred) {
    if (virtual_) return virtual_->runUntil(pred, 10);
    for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
  }
  // Lets whatever is due run, so a test can see that nothing more did.
  void settle() {
    if (virtual_) return virtual_->drain();
    std::atomic<bool> ran{false};
    real_->post([&] { ran = true; });
    until([&] { return ran.load(); });
  }

 private:
  std::shared_ptr<RealRunLoop> real_;
  std::shared_ptr<VirtualRunLoop> virtual_;
  std::shared_ptr<RunLoop> loop_;
  std::thread thread_;
};

class RunLoopWatch : public ::testing::TestWithParam<bool> {};

TEST_P(RunLoopWatch, ReadableDescriptorRunsEachTimeUntilCancelledFromItsCallback) {
  Driver d(GetParam());
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::atomic<int> runs{0};
  std::string got;  // written on the loop only
  std::shared_ptr<Watch> w;
  w = d.loop().watch(p[0], WatchMode::repeating, [&] {
    char buf[16];
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n > 0) got.append(buf, n);
    if (++runs == 2) w->cancel();
  });
  ASSERT_EQ(::write(p[1], "a", 1), 1);
  ASSERT_TRUE(d.until([&] { return runs == 1; }));
  ASSERT_EQ(::write(p[1], "b", 1), 1);
  ASSERT_TRUE(d.until([&] { return runs == 2; }));
  EXPECT_FALSE(w->isActive());
  ASSERT_EQ(::write(p[1], "c", 1), 1);
  d.settle();
  d.settle();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(got, "ab");
  ::close(p[0]);
  ::close(p[1]);
}

TEST_P(RunLoopWatch, ChildEndRunsOnceAndTheCallbackReapsIt) {
  Driver d(GetParam());
  Process::Options o;
  o.argv = {"/bin/sh", "-c", "read x; exit 3"};
  o.input = Process::Stream::capture();
  auto launched = Process::launch(o);
  ASSERT_TRUE(launched) << launched.message();
  auto child = std::make_shared<Process::Child>(std::move(*launched));
  std::atomic<int> runs{0};
  std::atomic<int> code{-1};
  d.loop().watchProcessEnd(child->pid(), child->pidfd(), [&, child] {
    ++runs;
    code = child->wait().code;
  });
  d.settle();
  EXPECT_EQ(runs, 0) << "ran while the child still runs";
  child->input().reset();
  ASSERT_TRUE(d.until([&] { return runs == 1; }));
  EXPECT_EQ(code, 3);
  d.settle();
  EXPECT_EQ(runs, 1);
}

INSTANTIATE_TEST_SUITE_P(BothLoops, RunLoopWatch, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Real" : "Virtual"; });

TEST(VirtualRunLoopWatch, WithoutPidfdTheChildsEndIsSeenOnTheNextLookInVirtualTime) {
  VirtualRunLoop loop;
  Process::Options o;
  o.argv = {"/bin/sh", "-c", "read x; exit 0"};
  o.input = Process::Stream::capture();
  auto launched = Process::launch(o);
  ASSERT_TRUE(launched) << launched.message();
  auto child = std::make_shared<Process::Child>(std::move(*launched));
  int runs = 0;
  auto w = loop.watchProcessEnd(child->pid(), -1, [&] { ++runs; });
  loop.advance(1);
  EXPECT_EQ(runs, 0);
  child->input().reset();
  for (int i = 0; i < 1000 && !child->hasEnded(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(child->hasEnded());
  loop.drain();
  EXPECT_EQ(runs, 0) << "looked before its tenth of a second";
  loop.advance(0.1);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(w->isActive());
  loop.advance(5);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(loop.pendingTimers(), 0u);
  EXPECT_TRUE(child->wait().success());
}

TEST(VirtualRunLoopWatch, SignalRunsItsCallbackOnTheLoopOnceItArrives) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  {
    VirtualRunLoop loop;
    int runs = 0;
    auto w = loop.watchSignal(SIGUSR2, [&] { ++runs; });
    ASSERT_TRUE(w);
    loop.drain();
    EXPECT_EQ(runs, 0);
    ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR2), 0);
    loop.drain();
    EXPECT_EQ(runs, 1);
    w->cancel();
    ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR2), 0);
    loop.drain();
    EXPECT_EQ(runs, 1);
    // The one sent after the cancel is still pending: take it, so it reaches nothing later.
    timespec zero{};
    sigtimedwait(&set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace tavrin
