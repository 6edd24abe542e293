#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "basics/Log.h"
#include "platform/LogSink.h"
#include "platform/WorkQueue.h"

namespace tavrin {
namespace {

// The lines the platform layer logs while a test runs, from any thread.
struct Lines {
  static std::mutex mutex;
  static std::condition_variable cv;
  static std::vector<std::string> lines;
  static void write(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
    cv.notify_all();
  }
  static bool waitFor(const std::string& part) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] {
      for (auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }
};
std::mutex Lines::mutex;
std::condition_variable Lines::cv;
std::vector<std::string> Lines::lines;

class WorkQueue : public ::testing::Test {
 protected:
  void SetUp() override { LogSink::install(&Lines::write); }
  void TearDown() override { LogSink::install(&log); }
};

// A job that throws is logged, its failure report hears the text, and the pool keeps working.
TEST_F(WorkQueue, AThrowingJobIsReportedAndThePoolGoesOn) {
  for (WorkKind kind : {WorkKind::general, WorkKind::control, WorkKind::guestLink}) {
    std::promise<std::string> reported;
    std::promise<void> next;
    runInBackground([] { throw std::runtime_error("digest failed"); }, kind,
                    [&](const std::string& error) { reported.set_value(error); });
    auto report = reported.get_future();
    ASSERT_EQ(report.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(report.get(), "digest failed");
    // Without a failure report the job is still caught; the pool's threads survive both.
    runInBackground([] { throw std::logic_error("no handler"); }, kind);
    runInBackground([&] { next.set_value(); }, kind);
    ASSERT_EQ(next.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(Lines::waitFor("worker pool threw: digest failed"));
    EXPECT_TRUE(Lines::waitFor("worker pool threw: no handler"));
    std::lock_guard<std::mutex> lock(Lines::mutex);
    Lines::lines.clear();
  }
}

// A job that returns never reports a failure.
TEST_F(WorkQueue, AJobThatReturnsReportsNoFailure) {
  std::promise<void> done;
  bool failed = false;
  runInBackground([&] { done.set_value(); }, WorkKind::general, [&](const std::string&) { failed = true; });
  done.get_future().wait();
  std::promise<void> after;
  runInBackground([&] { after.set_value(); });
  after.get_future().wait();
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace tavrin
