#pragma once
// A machine backend's child process (the stand-in guest, QEMU). Signals reach it only while
// it is ours, since a reaped pid may already belong to another process; the main loop watches
// for its end and reaps it.
// Any thread: a lock guards the child; its end is told on the loop.
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/Status.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Process.h"

namespace tavrin {

class MachineProcess {
 public:
  // Starts the child; failed with the reason when it could not be started.
  Status launch(const Process::Options& options);
  // After a launch: the loop watches for the child's end, reaps it and then calls ended, on
  // the loop, with its status.
  static void watch(const std::shared_ptr<RunLoop>& loop, std::shared_ptr<MachineProcess> process,
                    std::function<void(const Process::ExitStatus&)> ended);
  // False unless the child runs and is ours.
  bool signal(int sig);
  // -1 unless the child runs.
  pid_t pid() const;
  bool hasExited() const;

 private:
  mutable std::mutex mutex_;
  Process::Child child_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace tavrin
