#pragma once
// A run loop served by a thread of its own, for tests that play a peer with blocking calls (QEMU
// on a socket, a guest's driver) while the code under test runs on the loop. On virtual time
// (moved only through advance()) unless real time is asked for.
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/dispatch/RealRunLoop.h"
#include "platform/dispatch/VirtualRunLoop.h"

namespace tavrin::test {

class LoopThread {
 public:
  explicit LoopThread(bool realTime = false) {
    std::promise<void> made;
    thread_ = std::thread([this, realTime, &made] {
      if (realTime) {
        auto loop = std::make_shared<RealRunLoop>();
        loop_ = loop;
        made.set_value();
        loop->run();
      } else {
        auto loop = std::make_shared<VirtualRunLoop>();
        loop_ = virtual_ = loop;
        made.set_value();
        loop->runUntil([this] { return stop_; }, 1e6);
        loop->drain();
      }
    });
    made.get_future().wait();
  }
  ~LoopThread() {
    call([this] {
      stop_ = true;
      loop_->stop();
    });
    thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  std::shared_ptr<RunLoop> loop() const { return loop_; }
  // Runs fn on the loop's thread and waits until it has run.
  void call(const std::function<void()>& fn) {
    std::promise<void> done;
    loop_->post([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
  void advance(double seconds) {
    call([this, seconds] { virtual_->advance(seconds); });
  }

 private:
  std::shared_ptr<RunLoop> loop_;
  std::shared_ptr<VirtualRunLoop> virtual_;
  bool stop_ = false;  // the loop's thread only
  std::thread thread_;
};

}  // namespace tavrin::test
