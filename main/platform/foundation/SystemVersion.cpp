/*
 * Reads the kernel release through uname, cuts its leading numbers into a Version and compares
 * versions field by field. An unreadable release counts as 0.0.0, so it fails a check for any
 * higher version.
 */
#include "platform/foundation/SystemVersion.h"

#include <sys/utsname.h>

#include <cctype>
#include <charconv>
#include <tuple>

namespace tavrin::SystemVersion {

// Up to three numbers parted by dots; missing ones stay 0, so "6.1-rc2" gives 6.1.0. A number too
// large for int64_t makes the whole text absent.
std::optional<Version> parseRelease(const std::string& release) {
  int64_t pieces[3] = {0, 0, 0};
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (pos >= release.size() || !std::isdigit(static_cast<unsigned char>(release[pos]))) {
      if (i == 0) return std::nullopt;
      break;
    }
    auto [end, ec] = std::from_chars(release.data() + pos, release.data() + release.size(), pieces[i]);
    if (ec != std::errc()) return std::nullopt;
    pos = static_cast<size_t>(end - release.data());
    if (pos >= release.size() || release[pos] != '.') break;
    ++pos;
  }
  return Version{pieces[0], pieces[1], pieces[2]};
}

Version current() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return parseRelease(u.release).value_or(Version{});
}

bool isAtLeast(const Version& running, const Version& wanted) {
  return std::tie(running.major, running.minor, running.patch) >=
         std::tie(wanted.major, wanted.minor, wanted.patch);
}

bool isOperatingSystemAtLeast(const Version& wanted) {
  return isAtLeast(current(), wanted);
}

}  // namespace tavrin::SystemVersion
