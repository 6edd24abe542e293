#include "platform/desktop/Application.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dispatch/RunLoop.h"
#include "protocol/AppRegistry.h"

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

void watchTerminationSignals(std::shared_ptr<RunLoop> loop, const std::string& who,
                             std::function<void()> onSignal) {
  for (int sig : {SIGTERM, SIGINT})
    if (!loop->watchSignal(sig, onSignal))
      std::fprintf(stderr, "%s cannot watch for signal %d: %s\n", who.c_str(), sig, std::strerror(errno));
}

void exitProcess(int status) {
  // Its running-applications entries go with it, not left behind for a scan to find.
  AppRegistry::unregisterAll();
  std::fflush(nullptr);
  // Other threads (bridges, pumps) may still run: skip static destructors under them.
  std::_Exit(status);
}

}  // namespace tavrin::Application
