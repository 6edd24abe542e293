/*
 * Decides where the host's data lives and derives the other locations from that one folder.
 * supportDir passes this program's bundle identifier and arguments to supportDirFor, which picks a
 * folder and then normalises its spelling; the file and folder helpers append fixed names to the
 * result. Since nothing is cached, a changed DataHome moves all of them at the next call. The rest
 * builds loopback URLs and checks the installed image and its version.
 */
#include "basics/TavrinShared.h"

#include <charconv>

#include "basics/StateFiles.h"
#include "platform/files/Xdg.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrin::TavrinShared {

namespace fs = std::filesystem;

namespace {
// The main app and the journal name the folder as text: one spelling, without a
// trailing "/", "." or "..", however it was given.
fs::path standardized(const fs::path& folder) {
  // Purely textual, so the folder need not exist and symlinks stay unresolved:
  // "/data/./x/../tavrin/" becomes "/data/tavrin". The size test keeps "/" itself from becoming
  // empty.
  std::string s = folder.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Reading the defaults may log a bad file, and log() comes back here through logsDir. That ends
// because StateFiles::note records the problem before it logs, so the second pass is silent.
fs::path givenSupportDir(const std::optional<std::string>& bundleID, const std::vector<std::string>& args) {
  if (bundleID && *bundleID == hostBundleID) {
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] != "--tavrin-data-home") continue;
      if (i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] == '/') return fs::path(args[i + 1]);
      break;  // only the first occurrence counts
    }
  }
  // The app's own defaults when we are the app; otherwise the app's suite.
  auto home = UserDefaults::stringOf(StateFiles::defaults(appBundleID), "DataHome");
  if (home && !home->empty() && (*home)[0] == '/') return fs::path(*home);
  return Xdg::dataHome() / "Tavrin MVP";
}
}  // namespace

fs::path supportDirFor(const std::optional<std::string>& bundleID,
                       const std::vector<std::string>& arguments) {
  return standardized(givenSupportDir(bundleID, arguments));
}

fs::path supportDir() {
  return supportDirFor(Bundle::identifier(), ProcessInfo::arguments());
}

fs::path osDir() {
  return supportDir() / "os";
}
fs::path logsDir() {
  return supportDir() / "logs";
}
fs::path statusFile() {
  return supportDir() / "host-status.json";
}
fs::path filesFolderFile() {
  return supportDir() / "files-folder.json";
}
fs::path updatesDir() {
  return supportDir() / "updates";
}
fs::path updateTransactionFile() {
  return updatesDir() / "transaction.json";
}

// Tests the entry itself, so even a dangling symlink named dev-shell counts.
bool devShell() {
  std::error_code ec;
  return fs::exists(fs::symlink_status(supportDir() / "dev-shell", ec)) && !ec;
}

bool osInstalled() {
  fs::path os = osDir();
  // Only presence is checked, not content; a lookup error counts as absent.
  for (const char* name : {"manifest.json", "boot/vmlinux", "boot/initrd", "disk.img"}) {
    std::error_code ec;
    if (!fs::exists(os / name, ec)) return false;
  }
  return true;
}

static std::string local(uint16_t port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}
std::string localSetupURL() {
  return local(setupPort, "/");
}
std::string localHealthURL() {
  return local(setupPort, GuestServices::setupHealthPath);
}
std::string localUXHealthURL() {
  return local(uxPort, GuestServices::uxHealthPath);
}
std::string localUXURL() {
  return local(uxPort, "/");
}

bool diskVersion(const std::optional<std::string>& version, const std::vector<long long>& floor) {
  if (!version) return false;
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t dot = version->find('.', start);
    pieces.push_back(version->substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::vector<long long> numbers;
  for (auto& p : pieces) {
    std::string_view s(p);
    // from_chars accepts a leading "-" but not "+", so "+1" needs this to parse.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) continue;
    long long v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) continue;
    numbers.push_back(v);
  }
  // Both counts matter: "1..2.3" yields three numbers but four pieces, and "1.2.x" three pieces
  // but two numbers.
  if (pieces.size() != 3 || numbers.size() != 3) return false;
  for (auto n : numbers)
    if (n < 0) return false;
  // Compares piece by piece as numbers, so 1.10.0 passes a floor of 1.9.0, which a text comparison
  // would reject.
  return !std::lexicographical_compare(numbers.begin(), numbers.end(), floor.begin(), floor.end());
}

}  // namespace tavrin::TavrinShared
