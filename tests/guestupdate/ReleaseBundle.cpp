/*
 * Builds a miniature app bundle in memory and writes it out on request. The constructor fills two
 * parallel records, the bytes by path and the manifest with its digests, and touches no disk. A
 * test can edit either record before write(), or damage the written files and then call
 * writeManifest() alone, which leaves those files as they are.
 */
#include "guestupdate/ReleaseBundle.h"

#include "guestupdate/TavrinUpdate.h"
#include "support/MachOFixture.h"
#include "support/TestEnv.h"

namespace tavrin::test {

namespace fs = std::filesystem;

namespace {
const std::string appCode = std::string("\x55\x48\x89\xe5\x31\xc0\x5d\xc3", 8);
// The length is passed because the code holds zero bytes, at which a plain C string would end.
const std::string hostCode = std::string("\x31\xff\xb8\x3c\x00\x00\x00\x0f\x05", 9);
}  // namespace

std::string plist(const std::string& identifier, const std::string& version) {
  return infoPlist({{"CFBundleIdentifier", identifier}, {"CFBundleVersion", version}});
}

ReleaseBundle::ReleaseBundle(fs::path app, const std::string& build) : app_(std::move(app)) {
  manifest = {{"schema", 1},
              {"releaseID", "tavrin-0.5.0"},
              {"build", build},
              {"arch", "arm64"},
              {"minimumOS", "1.0"},
              {"hostProtocol", 1},
              {"minimumPeer", 1},
              {"files", nlohmann::json::object()},
              {"guestPatch", "mac-stack-v1"}};
  // Both property lists go into contents alone, so the manifest has no digest for them.
  contents["Contents/Info.plist"] = plist("org.quorvantheon.tavrin.mvp", build);
  contents["Contents/Library/LoginItems/Tavrin Host.app/Contents/Info.plist"] =
      plist("org.quorvantheon.tavrin.mvp.host", build);
  // These calls must follow the assignment of manifest above, because they insert into its "files"
  // object and a later assignment would drop the entries.
  addExecutable("Contents/MacOS/Tavrin", appCode, "signature-1");
  addExecutable("Contents/Library/LoginItems/Tavrin Host.app/Contents/MacOS/Tavrin Host", hostCode, "sig");
  add("Contents/Resources/GuestUpdate/source/next/guest/cold-bootstrap.py", "print('cold')\n");
  add("Contents/Resources/GuestUpdate/source/next/guest/upgrade-mvp-stack.py", "print('patch')\n");
}

void ReleaseBundle::add(const std::string& path, const std::string& bytes) {
  contents[path] = bytes;
  manifest["files"][path] = TavrinUpdate::sha256Hex(bytes.data(), bytes.size()).value();
}

void ReleaseBundle::addExecutable(const std::string& path, const std::string& code,
                                  const std::string& trailer) {
  contents[path] = elf(code, trailer);
  manifest["files"][path] = TavrinUpdate::sha256Hex(code.data(), code.size()).value();
}

void ReleaseBundle::write() const {
  for (const auto& [path, bytes] : contents) writeFile(app_ / path, bytes);
  writeManifest();
}

void ReleaseBundle::writeManifest() const {
  writeFile(app_ / "Contents/Resources/tavrin-release.json", manifest.dump(2));
}

}  // namespace tavrin::test
