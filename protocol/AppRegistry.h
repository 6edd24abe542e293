#pragma once
// Running applications by bundle identifier, per user: a process counts as running as
// bundle id B while it holds an flock on its entry "<B>@<pid>.<nonce>" in the registry folder
// of the runtime folder. The host watches it for the main app; the app registers in it.
//
// An entry's name is never used twice (the nonce is new for each registration), so whoever
// removes an entry removes the one whose lock it holds: the owner as it leaves, a scan once the
// owner has gone. No removal can take away the entry of a live holder or of a newcomer.
// Any thread: a lock guards this process's entries.
#include <filesystem>
#include <string>
#include <vector>

#include "base/Status.h"

namespace tavrin::AppRegistry {

// The main app, which registers here while it runs (the host hides its menu-bar item then).
inline const std::string appBundleID = "org.quorvantheon.tavrin.mvp";

struct App {
  std::string bundleID;
  int pid = 0;
};

// The registry folder, made when missing; failed when the runtime folder is not safe to use.
Result<std::filesystem::path> registryDir();
// Registers this process under bundleID until it exits (or unregisterSelf()). Failed with
// "<entry>: <reason>" and the errno when the registry cannot be written.
Status registerSelf(const std::string& bundleID);
// Removes the entry, still holding its lock, then lets the lock go.
void unregisterSelf(const std::string& bundleID);
// Every entry of this process, as a process that ends at once removes them.
void unregisterAll();
// Every live entry; entries whose owner has gone are removed on the way. Failed as
// registryDir fails.
Result<std::vector<App>> scan();
Result<std::vector<App>> running(const std::string& bundleID);

}  // namespace tavrin::AppRegistry
