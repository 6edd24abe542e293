#include "platform/Application.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/RunLoop.h"

namespace tavrin::Application {

void blockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ignoreBrokenPipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

void watchTerminationSignals(std::shared_ptr<RunLoop> loop, std::function<void()> onSignal) {
  std::thread([loop = std::move(loop), onSignal = std::move(onSignal)] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) loop->post(onSignal);
    }
  }).detach();
}

void exitProcess(int status) {
  // _Exit doesn't promise to flush stdio buffers, so pending output is written out first.
  std::fflush(nullptr);
  // Other threads (bridges, pumps) may still run: skip static destructors under them.
  std::_Exit(status);
}

}  // namespace tavrin::Application
