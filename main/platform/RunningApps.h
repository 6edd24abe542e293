#pragma once
// Running applications by bundle identifier, per user. A process counts as running
// as bundle id B while it holds an flock on its entry "<B>@<pid>" in the registry
// folder of the runtime folder; inotify on that folder gives launch and terminate.
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/UniqueFd.h"

namespace tavrin::RunningApps {

struct App {
  std::string bundleID;
  int pid = 0;
};

std::filesystem::path registryDir();
// Registers this process under bundleID until it exits (or unregisterSelf()).
// Throws std::system_error when the registry cannot be written.
void registerSelf(const std::string& bundleID);
void unregisterSelf(const std::string& bundleID);
std::vector<App> running(const std::string& bundleID);

// Launch and terminate notifications. The callback runs on the main loop.
class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  using Callback = std::function<void(const App& app, bool launched)>;
  static std::shared_ptr<Watcher> start(std::shared_ptr<RunLoop> loop, Callback cb);
  ~Watcher();
  void stop();

 private:
  Watcher() = default;
  std::shared_ptr<RunLoop> mainLoop_;
  void loop(std::set<std::pair<std::string, int>> known);
  Callback cb_;
  UniqueFd inotify_;
  UniqueFd wakeRead_, wakeWrite_;
  std::thread thread_;
};

}  // namespace tavrin::RunningApps
