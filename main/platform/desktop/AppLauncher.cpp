#include "platform/desktop/AppLauncher.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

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

Status openApplication(const fs::path& bundle, const std::string& fallbackExecutable) {
  std::string exe = Bundle::infoValueOf(bundle, "CFBundleExecutable").value_or("");
  if (exe.empty() || exe.find('/') != std::string::npos) exe = fallbackExecutable;
  fs::path path = bundle / "Contents" / "MacOS" / exe;
  if (::access(path.c_str(), X_OK) != 0) {
    const int error = errno;
    return Status::error("exec " + path.string() + ": " + std::strerror(error), error);
  }
  Process::Options options;
  options.argv = {path.string()};
  options.input = options.output = options.error = Process::Stream::null();
  options.detach = Process::Detach::doubleFork;
  auto launched = Process::launch(Process::forTheUser(std::move(options), false));
  if (!launched) return launched.status();
  return Status::OK();
}

}  // namespace tavrin::AppLauncher
