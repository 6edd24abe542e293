#pragma once
// Opening applications for the person at the desktop: the workspace's
// open-application (folders and links: Workspace). Children run detached, without a shell.
// Any thread.
#include <filesystem>
#include <optional>
#include <string>

namespace tavrin::AppLauncher {

// The installed application bundle with this identifier: the bundle that contains
// the running program's bundle (the host is a login item inside the app), when its
// Info.plist says so. Absent otherwise.
std::optional<std::filesystem::path> urlForApplication(const std::optional<std::filesystem::path>& ownBundle,
                                                       const std::string& bundleID);
// Runs the bundle's Contents/MacOS/<CFBundleExecutable> detached from us (a session of its
// own, adopted by init, standard streams on the null device). False when it could not be started.
bool openApplication(const std::filesystem::path& bundle);

}  // namespace tavrin::AppLauncher
