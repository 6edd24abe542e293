/*
 * Takes the kernel's link to the running executable, checks that it lies in a Contents/MacOS
 * folder, and reads the identifier from the Info.plist beside that folder; the main-app test adds
 * a comparison of the started name.
 */
#include "AppBundle.h"

#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "protocol/AppRegistry.h"

namespace tavrin {

namespace fs = std::filesystem;

std::optional<std::string> ownBundleIdentifier() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.parent_path().filename() != "MacOS" ||
      exe.parent_path().parent_path().filename() != "Contents")
    return std::nullopt;
  // A file that can't be opened leaves data empty and so ends as absent below.
  std::ifstream in(exe.parent_path().parent_path() / "Info.plist", std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.empty() || data.size() > 16 * 1024 * 1024) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (!root) return std::nullopt;
  // The guard frees the whole tree on each return; node belongs to root, while value is a separate
  // copy freed by hand.
  std::unique_ptr<void, void (*)(plist_t)> guard(root, plist_free);
  plist_t node =
      plist_get_node_type(root) == PLIST_DICT ? plist_dict_get_item(root, "CFBundleIdentifier") : nullptr;
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(node, &value);
  if (!value) return std::nullopt;
  std::string out(value);
  std::free(value);
  return out;
}

bool invokedAsMainApp(const char* argv0) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !argv0 || fs::path(argv0).filename() != exe.filename()) return false;
  // An absent identifier compares unequal, so outside a bundle this is false.
  return ownBundleIdentifier() == AppRegistry::appBundleID;
}

}  // namespace tavrin
