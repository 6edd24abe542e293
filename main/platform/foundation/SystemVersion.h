#pragma once
// The running system's version. On Linux this is the kernel release, numbers only
// ("6.1.0-18-amd64" reads as 6.1.0).
// Any thread.
#include <cstdint>
#include <optional>
#include <string>

namespace tavrin::SystemVersion {

struct Version {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
};

// The leading numbers of a release text; absent when it does not start with a number.
std::optional<Version> parseRelease(const std::string& release);
// The running kernel's version; 0.0.0 when it cannot be read.
Version current();
bool isAtLeast(const Version& running, const Version& wanted);
bool isOperatingSystemAtLeast(const Version& wanted);

}  // namespace tavrin::SystemVersion
