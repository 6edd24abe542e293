#pragma once
// The main bundle: the folder that holds Contents/MacOS/<this executable>.
// Any thread.
#include <filesystem>
#include <optional>
#include <string>

namespace tavrin::Bundle {

std::filesystem::path executablePath();
// Absent when the executable does not lie in a bundle tree.
std::optional<std::filesystem::path> mainBundlePath();
// A text value of the main bundle's Info.plist (XML or binary).
std::optional<std::string> infoValue(const std::string& key);
// Read afresh from the main bundle's Info.plist on each call.
std::optional<std::string> identifier();  // CFBundleIdentifier
std::optional<std::string> version();     // CFBundleVersion
// The CFBundleVersion of the given bundle, absent without one.
std::optional<std::string> versionOf(const std::optional<std::filesystem::path>& bundle);
// The bundle that holds the given path's Contents/MacOS/<name>, read the same way.
std::optional<std::string> infoValueOf(const std::filesystem::path& bundle, const std::string& key);
// The bundle whose Contents/MacOS/ holds path, if any.
std::optional<std::filesystem::path> bundleOfExecutable(const std::filesystem::path& path);

}  // namespace tavrin::Bundle
