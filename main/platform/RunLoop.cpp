/*
 * Keeps the process's one installed loop behind a mutex, and tells the time from the system clock
 * while none is installed.
 */
#include "platform/RunLoop.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>

namespace tavrin {

namespace {
std::mutex gLoopMutex;
std::shared_ptr<RunLoop> gLoop;
}  // namespace

std::shared_ptr<RunLoop> mainLoopPtr() {
  std::lock_guard<std::mutex> lock(gLoopMutex);
  if (!gLoop) throw std::logic_error("no main loop is installed");
  return gLoop;
}

// The reference owns nothing: it is good only while something else, such as the installed pointer,
// keeps the loop alive.
RunLoop& mainLoop() {
  return *mainLoopPtr();
}

void setMainLoop(std::shared_ptr<RunLoop> loop) {
  std::lock_guard<std::mutex> lock(gLoopMutex);
  gLoop = std::move(loop);
}

double nowSeconds() {
  {
    std::lock_guard<std::mutex> lock(gLoopMutex);
    if (gLoop) return gLoop->now();
  }
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tavrin
