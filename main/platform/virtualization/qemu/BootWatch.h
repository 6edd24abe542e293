#pragma once
// The first sign of life of a booting guest: a byte on its console, or the end of its vsock
// device's handshake (told by the machine through alive()). A guest that shows neither within
// the limit never got as far as its console: the machine gives its start up instead of leaving
// it "starting" for good.
// Main loop only.
#include <functional>
#include <memory>

#include "platform/dispatch/RunLoop.h"
#include "platform/virtualization/qemu/KvmProbe.h"

namespace tavrin {

class BootWatch : public std::enable_shared_from_this<BootWatch> {
 public:
  // Seconds a guest has to show life: a kernel with its console driver loaded takes a few
  // seconds under emulation (more on a busy host), well under one with KVM.
  static double limitSeconds(Qemu::Accelerator accelerator);

  // done runs once, on the loop: true at the first sign of life, false when limitSeconds pass
  // first. The console is the file open at consoleFd (its growth is watched through inotify);
  // -1, or a descriptor that is not a regular file, leaves alive() the only sign. Loop thread only.
  static std::shared_ptr<BootWatch> start(std::shared_ptr<RunLoop> loop, int consoleFd, double limitSeconds,
                                          std::function<void(bool alive)> done);
  ~BootWatch();

  void alive();
  // done never runs.
  void cancel();
  // Whether the console's growth is watched.
  bool watchesConsole() const { return consoleWatch_ != nullptr; }

 private:
  explicit BootWatch(std::function<void(bool)> done) : done_(std::move(done)) {}
  void finish(bool alive);

  std::function<void(bool)> done_;
  std::shared_ptr<Watch> consoleWatch_;
  std::shared_ptr<Timer> limit_;
};

}  // namespace tavrin
