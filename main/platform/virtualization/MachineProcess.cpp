/*
 * Keeps a child process and its pid under one lock, so that signalling and reaping cannot overlap.
 * launch() comes first, then watch(), whose loop callback sets the exited flag and collects the
 * status in one locked step. From then on signal() refuses and pid() gives -1.
 */
#include "platform/virtualization/MachineProcess.h"

#include <cstring>

namespace tavrin {

Status MachineProcess::launch(const Process::Options& options) {
  // Under the lock: no signal may go out between the fork and knowing the child.
  std::lock_guard<std::mutex> lock(mutex_);
  auto launched = Process::launch(options);
  if (!launched) return launched.status();
  child_ = std::move(*launched);
  pid_ = child_.pid();
  exited_ = false;
  return Status::OK();
}

void MachineProcess::watch(const std::shared_ptr<RunLoop>& loop, std::shared_ptr<MachineProcess> process,
                           std::function<void(const Process::ExitStatus&)> ended) {
  pid_t pid;
  int pidfd;
  {
    std::lock_guard<std::mutex> lock(process->mutex_);
    pid = process->child_.pid();
    pidfd = process->child_.pidfd();
  }
  // The callback holds the process object, so the child can still be reaped after other owners
  // have let go.
  loop->watchProcessEnd(pid, pidfd, [process, ended = std::move(ended)] {
    Process::ExitStatus status;
    {
      std::lock_guard<std::mutex> lock(process->mutex_);
      process->exited_ = true;
      status = process->child_.wait();
    }
    // Called with the lock released: ended may use signal() or pid(), which take the same
    // non-recursive mutex.
    if (ended) ended(status);
  });
}

bool MachineProcess::signal(int sig) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pid_ <= 0 || exited_) return false;
  return child_.signal(sig);
}

pid_t MachineProcess::pid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exited_ ? -1 : pid_;
}

bool MachineProcess::hasExited() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exited_;
}

}  // namespace tavrin
