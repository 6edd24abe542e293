#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "basics/Log.h"
#include "platform/dispatch/WorkQueue.h"

namespace tavrin {
namespace {

// The lines the platform layer logs while a test runs, from any thread.
struct Lines {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> lines;
  void write(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
    cv.notify_all();
  }
  bool waitFor(const std::string& part) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] {
      for (auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }
};

class WorkQueue : public ::testing::Test {
 protected:
  void TearDown() override { queues.shutDown(); }
  Lines lines;
  WorkQueues queues{[this](const std::string& line) { lines.write(line); }};
};

size_t liveThreads() {
  size_t n = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A job that throws is logged, its failure report hears the text, and the pool keeps working.
TEST_F(WorkQueue, AThrowingJobIsReportedAndThePoolGoesOn) {
  for (WorkKind kind : {WorkKind::general, WorkKind::control, WorkKind::guestLink}) {
    std::promise<std::string> reported;
    std::promise<void> next;
    queues.run([] { throw std::runtime_error("digest failed"); }, kind,
               [&](const Status& failure) { reported.set_value(failure.message()); });
    auto report = reported.get_future();
    ASSERT_EQ(report.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(report.get(), "digest failed");
    // Without a failure report the job is still caught; the pool's threads survive both.
    queues.run([] { throw std::logic_error("no handler"); }, kind);
    queues.run([&] { next.set_value(); }, kind);
    ASSERT_EQ(next.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(lines.waitFor("worker pool threw: digest failed"));
    EXPECT_TRUE(lines.waitFor("worker pool threw: no handler"));
    std::lock_guard<std::mutex> lock(lines.mutex);
    lines.lines.clear();
  }
}

// A job that returns never reports a failure.
TEST_F(WorkQueue, AJobThatReturnsReportsNoFailure) {
  std::promise<void> done;
  bool failed = false;
  queues.run([&] { done.set_value(); }, WorkKind::general, [&](const Status&) { failed = true; });
  done.get_future().wait();
  std::promise<void> after;
  queues.run([&] { after.set_value(); });
  after.get_future().wait();
  EXPECT_FALSE(failed);
}

// Shut-down waits for the job that runs, drops the one still queued (its captures are gone
// when shutDown returns) and anything submitted later, and leaves no thread behind.
TEST_F(WorkQueue, ShutDownFinishesRunningWorkDropsQueuedWorkAndJoinsItsThreads) {
  // A thread made and joined first, so that a sanitizer's own helper thread, started with the
  // process's second thread, is already counted.
  std::thread([] {}).join();
  const size_t before = liveThreads();
  for (WorkKind kind : {WorkKind::general, WorkKind::control, WorkKind::guestLink}) queues.run([] {}, kind);
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  auto releaseGate = release.get_future().share();
  // Enough blocked jobs to fill the control pool, so the next one must wait in the queue.
  std::atomic<int> runningCount{0};
  for (int i = 0; i < 16; ++i)
    queues.run(
        [&, releaseGate] {
          if (++runningCount == 16) started.set_value();
          releaseGate.wait();
          finished = true;
        },
        WorkKind::control);
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto queuedCapture = std::make_shared<int>(1);
  bool queuedRan = false;
  queues.run([&queuedRan, queuedCapture] { queuedRan = true; }, WorkKind::control);
  std::weak_ptr<int> queuedAlive = queuedCapture;
  queuedCapture.reset();
  EXPECT_FALSE(queuedAlive.expired());

  auto ender = std::async(std::launch::async, [&] { queues.shutDown(); });
  EXPECT_EQ(ender.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "shut down while a job still ran";
  release.set_value();
  ASSERT_EQ(ender.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ender.get();  // joins the thread that ran it
  EXPECT_TRUE(finished);
  EXPECT_FALSE(queuedRan);
  EXPECT_TRUE(queuedAlive.expired());
  EXPECT_EQ(liveThreads(), before);

  auto late = std::make_shared<int>(2);
  std::weak_ptr<int> lateAlive = late;
  bool lateRan = false;
  queues.run([&lateRan, late] { lateRan = true; });
  late.reset();
  EXPECT_TRUE(lateAlive.expired());
  EXPECT_FALSE(lateRan);
  EXPECT_EQ(liveThreads(), before);
}

// Two sets of queues are independent: shutting one down leaves the other working.
TEST_F(WorkQueue, EachOwnerHasItsOwnPools) {
  WorkQueues other;
  other.shutDown();
  std::promise<void> done;
  queues.run([&] { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace tavrin
