// tavrin-release-manifest: writes the release manifest of a built Tavrin.app, run by the build
// once the bundle is complete. Every file of the bundle is listed with the digest the host
// checks it against, so the manifest holds for any copy of the tree (an install, a package).
// Usage: tavrin-release-manifest APP BUILD RELEASE_ID MINIMUM_OS
#include <cstdio>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base/Files.h"
#include "base/JsonFile.h"
#include "guestupdate/TavrinRelease.h"
#include "guestupdate/TavrinUpdate.h"

namespace fs = std::filesystem;
using namespace tavrin;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: tavrin-release-manifest APP BUILD RELEASE_ID MINIMUM_OS\n");
    return 2;
  }
  const fs::path app = argv[1];
  auto failed = [](const std::string& text) {
    std::fprintf(stderr, "tavrin-release-manifest: %s\n", text.c_str());
    return 1;
  };
  try {
    nlohmann::json files = nlohmann::json::object();
    for (const auto& entry : fs::recursive_directory_iterator(app)) {
      if (!entry.is_regular_file() || entry.is_symlink()) continue;
      const std::string path = entry.path().lexically_relative(app).generic_string();
      if (path == TavrinRelease::manifestPath) continue;
      auto digest = TavrinUpdate::sha256(entry.path());
      if (!digest) return failed(digest.message());
      files[path] = *digest;
    }
    // "arm64" is the one architecture the release check accepts: the field names the
    // release contract, not this machine.
    nlohmann::json manifest = {{"schema", 1},          {"releaseID", argv[3]},
                               {"build", argv[2]},     {"arch", "arm64"},
                               {"minimumOS", argv[4]}, {"hostProtocol", TavrinRelease::peer},
                               {"minimumPeer", 1},     {"files", files}};
    const fs::path out = app / TavrinRelease::manifestPath;
    const JsonFile::Form form{0644, JsonFile::Layout::prettyLine, JsonFile::BadText::fail};
    auto text = JsonFile::text(manifest, form);
    if (!text) return failed(text.message());
    // Unchanged, it is left alone: a copy of the bundle made meanwhile sees no stray file.
    if (auto old = Files::readWhole(out); !old || *old != *text) {
      fs::create_directories(out.parent_path());
      if (Status written = JsonFile::write(manifest, out, form); !written) return failed(written.message());
    }
    // A manifest the host would refuse is a broken build, not a release.
    auto release = TavrinRelease::read(app);
    if (!release) return failed(release.message());
    if (Status valid = release->validate(app); !valid) return failed(valid.message());
  } catch (const std::exception& e) {
    // The folder walk's own failures.
    return failed(e.what());
  }
  return 0;
}
