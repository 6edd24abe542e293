#include "platform/foundation/Bundle.h"

#include <plist/plist.h>

#include <memory>

#include "base/Files.h"

namespace tavrin::Bundle {

namespace fs = std::filesystem;

fs::path executablePath() {
  // Fixed at the first call: once a package upgrade replaces the file, the kernel's link
  // reads "... (deleted)", yet the process still runs from the bundle it started in.
  static const fs::path real = [] {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
  }();
  return real;
}

std::optional<fs::path> bundleOfExecutable(const fs::path& path) {
  fs::path macos = path.parent_path();
  if (macos.filename() != "MacOS") return std::nullopt;
  fs::path contents = macos.parent_path();
  if (contents.filename() != "Contents") return std::nullopt;
  return contents.parent_path();
}

std::optional<fs::path> mainBundlePath() {
  return bundleOfExecutable(executablePath());
}

std::optional<std::string> infoValueOf(const fs::path& bundle, const std::string& key) {
  auto read = Files::readSmall(bundle / "Contents" / "Info.plist", 1 << 20);
  if (!read || read->empty()) return std::nullopt;
  const std::string& data = *read;
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (!root) return std::nullopt;
  std::unique_ptr<void, void (*)(plist_t)> guard(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  plist_t node = plist_dict_get_item(root, key.c_str());
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(node, &value);
  if (!value) return std::nullopt;
  std::string out(value);
  free(value);
  return out;
}

std::optional<std::string> infoValue(const std::string& key) {
  auto bundle = mainBundlePath();
  if (!bundle) return std::nullopt;
  return infoValueOf(*bundle, key);
}

// The main bundle's identity cannot change while the process runs: read once, so that no
// later failed read (out of descriptors) can change where the data home is.
std::optional<std::string> identifier() {
  static const std::optional<std::string> value = infoValue("CFBundleIdentifier");
  return value;
}
std::optional<std::string> version() {
  static const std::optional<std::string> value = infoValue("CFBundleVersion");
  return value;
}
std::optional<std::string> versionOf(const std::optional<fs::path>& bundle) {
  if (!bundle) return std::nullopt;
  return infoValueOf(*bundle, "CFBundleVersion");
}

}  // namespace tavrin::Bundle
