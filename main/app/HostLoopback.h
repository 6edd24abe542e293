#pragma once
// The host's loopback bridges (user interface and setup, then the developer shell's when
// enabled) and the claim on the first two ports, which the guest needs before it starts.
// Main loop only.
#include <memory>
#include <string>
#include <vector>

#include "base/Status.h"
#include "bridge/LoopbackBridge.h"

namespace tavrin {

class VMController;

class HostLoopback {
 public:
  using Bridges = std::vector<std::shared_ptr<LoopbackBridge>>;
  // The claim's outcome is published through vm's status.
  HostLoopback(Bridges bridges, std::weak_ptr<VMController> vm);

  // The bridges of this host: user interface, setup, and the developer shell's when its
  // marker exists.
  // Their live connections go into connections.
  static Bridges make(const std::shared_ptr<RunLoop>& loop, const std::weak_ptr<VMController>& vm,
                      const std::shared_ptr<BridgedConnections>& connections);

  // Ok when the first two bridges hold their ports, else failed with the reason for the user.
  Status claim();
  bool held() const;
  // The claim, and the bridges past the first two, whose failure does not matter.
  void startAll();

 private:
  const Bridges bridges_;
  const std::weak_ptr<VMController> vm_;
};

}  // namespace tavrin
