#pragma once
// Opening applications for the person at the desktop: the workspace's
// open-application (folders and links: Workspace). Children run detached, without a shell.
// Any thread.
#include <filesystem>
#include <optional>
#include <string>

#include "base/Status.h"

namespace tavrin::AppLauncher {

// The installed application bundle with this identifier: the bundle that contains
// the running program's bundle (the host is a login item inside the app), when its
// Info.plist says so. Absent otherwise.
std::optional<std::filesystem::path> urlForApplication(const std::optional<std::filesystem::path>& ownBundle,
                                                       const std::string& bundleID);
// Runs the bundle's Contents/MacOS/<CFBundleExecutable> (fallbackExecutable when its Info.plist
// names none, or a path) detached from us (a session of its own, adopted by init, standard
// streams on the null device). Failed with the reason when it could not be started.
Status openApplication(const std::filesystem::path& bundle, const std::string& fallbackExecutable);

}  // namespace tavrin::AppLauncher
