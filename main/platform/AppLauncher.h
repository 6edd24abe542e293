#pragma once
// Opening applications for the person at the desktop: the workspace's
// open-application (folders and links: Workspace). Children run detached, without a shell.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::AppLauncher {

// The installed application bundle with this identifier: the bundle that contains
// the running program's bundle (the host is a login item inside the app), when its
// Info.plist says so. Absent otherwise.
std::optional<std::filesystem::path> urlForApplication(const std::string& bundleID);
// Runs the bundle's Contents/MacOS/<CFBundleExecutable> detached. False when it could
// not be started.
bool openApplication(const std::filesystem::path& bundle);
// Starts argv[0] (a path) detached from us: own session, standard streams on /dev/null.
bool spawnDetached(const std::vector<std::string>& argv);

}  // namespace tavrin::AppLauncher
