#pragma once
// Running applications by bundle identifier (the registry of protocol/AppRegistry.h);
// inotify on the registry folder gives launch and terminate.
// running() and registerSelf() from any thread; a Watcher on the main loop only.
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/Status.h"
#include "base/UniqueFd.h"
#include "platform/dispatch/RunLoop.h"
#include "protocol/AppRegistry.h"

namespace tavrin::RunningApps {

using AppRegistry::App;
// The running instances of bundleID, or why the registry cannot be read.
using AppRegistry::registryDir;
using AppRegistry::running;
// Holds this process's entry as bundleID until the process ends.
using AppRegistry::registerSelf;
using AppRegistry::scan;
using AppRegistry::unregisterSelf;

// Launch and terminate notifications, watched on the main loop; the callback runs there.
class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  using Callback = std::function<void(const App& app, bool launched)>;
  static Result<std::shared_ptr<Watcher>> start(std::shared_ptr<RunLoop> loop, Callback cb);
  ~Watcher();
  void stop();

 private:
  Watcher() = default;
  void changed();
  Callback cb_;
  std::shared_ptr<UniqueFd> inotify_;
  std::shared_ptr<Watch> watch_;
  std::set<std::pair<std::string, int>> known_;
};

}  // namespace tavrin::RunningApps
