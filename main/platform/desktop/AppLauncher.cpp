#include "platform/desktop/AppLauncher.h"

#include <unistd.h>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Process.h"

namespace tavrin::AppLauncher {

namespace fs = std::filesystem;

std::optional<fs::path> urlForApplication(const std::optional<fs::path>& bundle,
                                          const std::string& bundleID) {
  if (!bundle) return std::nullopt;
  // <App>.app/Contents/Library/LoginItems/<Host>.app
  for (fs::path p = bundle->parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (p.extension() != ".app") continue;
    if (Bundle::infoValueOf(p, "CFBundleIdentifier") == bundleID) return p;
  }
  return std::nullopt;
}

bool openApplication(const fs::path& bundle) {
  std::string exe = Bundle::infoValueOf(bundle, "CFBundleExecutable").value_or("");
  if (exe.empty() || exe.find('/') != std::string::npos) exe = "Tavrin";
  fs::path path = bundle / "Contents" / "MacOS" / exe;
  if (::access(path.c_str(), X_OK) != 0) return false;
  Process::Options options;
  options.argv = {path.string()};
  options.input = options.output = options.error = Process::Stream::null();
  options.detach = Process::Detach::doubleFork;
  return static_cast<bool>(Process::launch(Process::forTheUser(std::move(options), false)));
}

}  // namespace tavrin::AppLauncher
