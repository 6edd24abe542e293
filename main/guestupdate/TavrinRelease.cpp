/*
 * Decodes a release manifest and decides whether an app bundle matches it. The bytes pass through
 * the JsonFile parser, and fromObject() then builds the release, refusing a required field that is
 * absent or of the wrong type. validateMetadata() judges only the fields and the system version;
 * validate() does the same first, then compares the bundles' identifiers and versions and digests
 * each listed file, so it can take far longer. Helpers throw, and the public functions hand back a
 * Status or Result.
 */
#include "guestupdate/TavrinRelease.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "base/Files.h"
#include "base/JsonFile.h"
#include "basics/StateFiles.h"
#include "basics/TavrinShared.h"
#include "guestupdate/TavrinUpdate.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/SystemVersion.h"

namespace tavrin {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The manifest's patterns, as whole-text matches (no trailing line feed is accepted).
// Plain character checks: a backtracking engine can run out of stack on long input.
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool digits(std::string_view s) {
  // all_of is true for an empty range, so emptiness is refused separately.
  return !s.empty() && std::all_of(s.begin(), s.end(), isDigit);
}

// ^[A-Za-z0-9._-]{1,128}$
bool isReleaseID(std::string_view s) {
  return !s.empty() && s.size() <= 128 && std::all_of(s.begin(), s.end(), [](char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == '-';
  });
}
// ^[1-9][0-9]*$
bool isBuild(std::string_view s) {
  // digits() runs first and refuses empty text, so s[0] exists.
  return digits(s) && s[0] != '0';
}
// ^[0-9]+\.[0-9]+(\.[0-9]+)?$
bool isMinimumOS(std::string_view s) {
  size_t first = s.find('.');
  if (first == std::string_view::npos || !digits(s.substr(0, first))) return false;
  std::string_view rest = s.substr(first + 1);
  size_t second = rest.find('.');
  if (second == std::string_view::npos) return digits(rest);
  return digits(rest.substr(0, second)) && digits(rest.substr(second + 1));
}
// ^[0-9a-f]{64}$
bool isDigest(std::string_view s) {
  // Uppercase is refused because check() compares text with the lowercase digest from
  // TavrinUpdate::sha256().
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); });
}

[[noreturn]] void decodeFailure(const std::string& what) {
  throw std::runtime_error("The release manifest could not be read: " + what);
}

const json& required(const json& j, const char* key) {
  auto it = j.find(key);
  // An explicit null counts as missing, so the type checks in the callers see a real value.
  if (it == j.end() || it->is_null()) decodeFailure(std::string("missing key \"") + key + "\"");
  return *it;
}

int64_t integer(const json& j, const char* key) {
  const json& v = required(j, key);
  if (v.is_number_integer()) {
    // The library counts unsigned values as integers too, and one above INT64_MAX would turn
    // negative in the conversion below.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      decodeFailure(std::string("\"") + key + "\" is out of range");
    return v.get<int64_t>();
  }
  // A number written with a fraction of zero still names an integer.
  if (v.is_number_float()) {
    // The range first: casting a double outside it is undefined.
    double d = v.get<double>();
    // 2.0 gives 2, while 2.5 fails because it does not survive the cast to 2 and back. The limits
    // lie just inside the int64_t range of about 9.22e18, and NaN fails the comparisons.
    if (d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<int64_t>(d)))
      return static_cast<int64_t>(d);
  }
  decodeFailure(std::string("\"") + key + "\" is not an integer");
}

std::string requiredText(const json& j, const char* key) {
  const json& v = required(j, key);
  if (!v.is_string()) decodeFailure(std::string("\"") + key + "\" is not text");
  return v.get<std::string>();
}

[[noreturn]] void fail(const std::string& text) {
  throw std::runtime_error(text);
}

// Inside this file a failure throws: the text as std::runtime_error, another module's failure
// as its Status. The public functions turn either into a Status.
template <typename F>
Status guarded(F&& check) {
  try {
    check();
    return Status::OK();
  } catch (const Status& failed) {
    return failed;
  } catch (const std::exception& e) {
    return statusFrom(e);
  }
}

// Looks for ".." as a whole component: "a/../b" and "a/.." match, "a..b" and "a/.../b" do not.
bool hasDotDotComponent(const std::string& path) {
  size_t start = 0;
  // start may equal the size after a trailing slash; compare() accepts that position and sees an
  // empty component.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    size_t end = slash == std::string::npos ? path.size() : slash;
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return false;
}

}  // namespace

namespace {
TavrinRelease fromObject(const json& j) {
  TavrinRelease r;
  r.schema = integer(j, "schema");
  r.releaseID = requiredText(j, "releaseID");
  r.build = requiredText(j, "build");
  r.arch = requiredText(j, "arch");
  r.minimumOS = requiredText(j, "minimumOS");
  r.hostProtocol = integer(j, "hostProtocol");
  r.minimumPeer = integer(j, "minimumPeer");
  const json& files = required(j, "files");
  if (!files.is_object()) decodeFailure("\"files\" is not an object");
  for (auto it = files.begin(); it != files.end(); ++it) {
    if (!it.value().is_string()) decodeFailure("a digest in \"files\" is not text");
    r.files[it.key()] = it.value().get<std::string>();
  }
  // The one optional field: absent or null leaves guestPatch empty, but a value that is not text
  // still fails the decoding.
  auto patch = j.find("guestPatch");
  if (patch != j.end() && !patch->is_null()) {
    if (!patch->is_string()) decodeFailure("\"guestPatch\" is not text");
    r.guestPatch = patch->get<std::string>();
  }
  return r;
}

// What the tolerant reader made of the manifest's bytes, in the decoder's words.
Result<TavrinRelease> decoded(const JsonFile::Reading& reading) {
  using Flaw = JsonFile::Reading::Flaw;
  try {
    if (reading.flaw == Flaw::notObject) decodeFailure("not a JSON object");
    if (reading.flaw != Flaw::none) decodeFailure("not JSON");
    return fromObject(reading.object);
  } catch (const std::exception& e) {
    return statusFrom(e);
  }
}
}  // namespace

// Works on bytes alone, so unlike read() it leaves no note about a file.
Result<TavrinRelease> TavrinRelease::decode(const std::string& bytes) {
  return decoded(JsonFile::parse(bytes));
}

Result<TavrinRelease> TavrinRelease::read(const fs::path& app) {
  const fs::path file = app / manifestPath;
  auto bytes = Files::readSmall(file, manifestLimit);
  if (!bytes) {
    // The problem is noted against the file before the error is returned, so a failed read is
    // recorded even if the caller drops the Status.
    StateFiles::note(file, JsonFile::problemOf(bytes.status(), manifestLimit));
    return bytes.status();
  }
  JsonFile::Reading reading = JsonFile::parse(*bytes);
  // Noted before the flaw is examined, so each parse outcome reaches StateFiles, whichever return
  // follows.
  StateFiles::note(file, reading.problem);
  // The decoder has no words for a nesting too deep to parse safely.
  if (reading.flaw == JsonFile::Reading::Flaw::tooDeep)
    return Status::error(file.string() + ": " + reading.problem, EINVAL);
  return decoded(reading);
}

Status TavrinRelease::validateMetadata() const {
  return guarded([this] { checkMetadata(); });
}

Status TavrinRelease::validate(const fs::path& app) const {
  return guarded([this, &app] { check(app); });
}

void TavrinRelease::checkMetadata() const {
  // Must come before the parsing below: isMinimumOS() establishes two or three nonempty groups of
  // digits, which is why pieces[0] and pieces[1] can be used without a check.
  if (schema != 1 || arch != "arm64" || hostProtocol != 1 || minimumPeer != 1 || !isReleaseID(releaseID) ||
      !isBuild(build) || !isMinimumOS(minimumOS) || (guestPatch && *guestPatch != "mac-stack-v1"))
    fail("Incompatible release metadata");

  std::vector<int64_t> pieces;
  size_t start = 0;
  for (;;) {
    size_t dot = minimumOS.find('.', start);
    size_t end = dot == std::string::npos ? minimumOS.size() : dot;
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(minimumOS.data() + start, minimumOS.data() + end, v);
    // The groups are known to be digits, so what can still fail is a number too large for int64_t.
    if (ec != std::errc() || ptr != minimumOS.data() + end) fail("Invalid minimum OS version");
    pieces.push_back(v);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // A missing third part counts as 0, so "14.2" asks for 14.2.0.
  SystemVersion::Version wanted{pieces[0], pieces[1], pieces.size() > 2 ? pieces[2] : 0};
  if (!SystemVersion::isOperatingSystemAtLeast(wanted)) fail("New release needs macOS " + minimumOS);
}

void TavrinRelease::check(const fs::path& app) const {
  // The metadata goes first, so an incompatible release is refused before any bundle file is read.
  checkMetadata();

  auto appVersion = Bundle::infoValueOf(app, "CFBundleVersion");
  auto appID = Bundle::infoValueOf(app, "CFBundleIdentifier");
  if (!appVersion || *appVersion != build || !appID || *appID != TavrinShared::appBundleID)
    fail("Incompatible or incomplete release contract");

  // Only listed files are digested, so both executables must be in the list for their code to be
  // checked at all.
  if (!files.count(appExecutable) || !files.count(hostExecutable))
    fail("Incompatible or incomplete release contract");

  fs::path host = app / hostBundle;
  auto hostID = Bundle::infoValueOf(host, "CFBundleIdentifier");
  if (!hostID || *hostID != TavrinShared::hostBundleID) fail("Host/App release mismatch");
  // App and host must carry the same build, so a bundle with a host left from another release is
  // refused before the digests.
  auto hostVersion = Bundle::infoValueOf(host, "CFBundleVersion");
  if (!hostVersion || *hostVersion != build) fail("Host/App release mismatch");

  // The closing slash makes the prefix test respect folder names: with root "/Apps/A.app/", a file
  // in "/Apps/A.app2/" does not pass. Both sides are canonical, so a link in the path to the app
  // itself does not cause a mismatch.
  const std::string root = fs::weakly_canonical(app).string() + "/";
  for (const auto& [path, digest] : files) {
    // The path is judged by its text before it is joined to app; an absolute path would replace
    // app in the join instead of extending it.
    if ((!path.empty() && path[0] == '/') || hasDotDotComponent(path) || !isDigest(digest))
      fail("Invalid release path or digest");
    // Resolved before any byte is read, so a link out of the bundle is never digested.
    fs::path resolved = fs::weakly_canonical(app / path);
    if (resolved.string().rfind(root, 0) != 0) fail("Release digest mismatch: " + path);
    auto actual = TavrinUpdate::sha256(resolved);
    // A file that cannot be read or digested keeps its own error, apart from the mismatch reported
    // for differing content.
    if (!actual) throw actual.status();
    if (*actual != digest) fail("Release digest mismatch: " + path);
  }

  if (!guestPatch) return;
  // A manifest that names a guest patch must list at least one file under guestUpdatePrefix. The
  // entry found here has already passed the digest check above.
  for (const auto& entry : files)
    if (entry.first.rfind(guestUpdatePrefix, 0) == 0) return;
  fail("Unsupported guest migration");
}

}  // namespace tavrin
