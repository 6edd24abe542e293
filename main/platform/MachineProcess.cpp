#include "platform/MachineProcess.h"

#include <cstring>
#include <thread>

namespace tavrin {

std::optional<std::string> MachineProcess::launch(const Process::Options& options) {
  // Under the lock: no signal may go out between the fork and knowing the child.
  std::lock_guard<std::mutex> lock(mutex_);
  auto launched = Process::launch(options);
  if (!launched) return launched.failure.empty() ? std::strerror(launched.error) : launched.failure;
  child_ = std::move(launched.child);
  pid_ = child_.pid();
  exited_ = false;
  return std::nullopt;
}

void MachineProcess::watch(std::shared_ptr<MachineProcess> process,
                           std::function<void(const Process::ExitStatus&)> ended) {
  std::thread([process, ended = std::move(ended)] {
    // Wait without reaping first, so no signal can reach a recycled pid.
    bool ends = process->child_.awaitEnd();
    Process::ExitStatus status;
    {
      std::lock_guard<std::mutex> lock(process->mutex_);
      process->exited_ = true;
      if (ends) status = process->child_.wait();
    }
    if (ended) ended(status);
  }).detach();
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
