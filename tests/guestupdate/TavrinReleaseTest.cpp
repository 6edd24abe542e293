/*
 * Checks how a release manifest is read, decoded and validated against the bundle it describes.
 * The table tests start from a valid bundle, JSON document or metadata record and change one
 * aspect per row, so a refusal can be traced to that change. For whole bundles the order is write,
 * change, rewrite the manifest, then read and validate, with the result reduced to one string for
 * comparison. Decoding and the metadata patterns are tested without a bundle on disk.
 */
#include <gtest/gtest.h>

#include <functional>
#include <system_error>

#include "guestupdate/ReleaseBundle.h"
#include "guestupdate/TavrinRelease.h"
#include "guestupdate/TavrinUpdate.h"
#include "support/TestEnv.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string appExe = "Contents/MacOS/Tavrin";
const std::string hostExe = "Contents/Library/LoginItems/Tavrin Host.app/Contents/MacOS/Tavrin Host";
const std::string hostPlist = "Contents/Library/LoginItems/Tavrin Host.app/Contents/Info.plist";
const std::string script = "Contents/Resources/GuestUpdate/source/next/guest/cold-bootstrap.py";

// Outcome of validate: empty for a valid release, the error text, or "errno:<n>" for
// an error of the file system passed on unchanged.
std::string outcome(const fs::path& app) {
  // A failed read skips validate and its status takes the same route as a validation error, so
  // callers can't tell from the string which of the two steps failed.
  auto release = TavrinRelease::read(app);
  Status valid = release ? release->validate(app) : release.status();
  if (valid) return "";
  // A nonzero code marks a file system error and is reported by number, since its message text may
  // differ between systems. A missing file gives "errno:" followed by the value of ENOENT.
  if (valid.code() != 0) return "errno:" + std::to_string(valid.code());
  return valid.message();
}

// One row of the bundle table. The expected text is compared whole, so it also pins which check
// refuses the bundle when several could.
struct Case {
  const char* name;
  // Changes the written bundle (files on disk, manifest in memory); `outside` is a
  // folder next to the bundle.
  std::function<void(ReleaseBundle&, const fs::path& outside)> change;
  std::string expected;
};

TEST(TavrinRelease, ValidateTable) {
  const std::vector<Case> cases = {
      {"valid with guest patch", [](ReleaseBundle&, const fs::path&) {}, ""},
      {"valid without guestPatch needs no payload",
       [](ReleaseBundle& b, const fs::path&) {
         // Without guestPatch the payload is optional. Its manifest entries have to go together
         // with the folder, or validation would still look for the listed files.
         b.manifest.erase("guestPatch");
         // The loop header has no increment because erase already returns the next iterator;
         // advancing again would skip an entry. The rfind with position 0 matches only at the
         // start of the key, so it is a prefix test.
         for (auto it = b.manifest["files"].begin(); it != b.manifest["files"].end();)
           it = it.key().rfind("Contents/Resources/GuestUpdate/", 0) == 0 ? b.manifest["files"].erase(it)
                                                                          : std::next(it);
         // Removing the folder as well shows that validation doesn't ask for it.
         fs::remove_all(b.payload());
       },
       ""},
      {"build with leading zero", [](ReleaseBundle& b, const fs::path&) { b.manifest["build"] = "0123"; },
       "Incompatible release metadata"},
      {"build with trailing line feed",
       [](ReleaseBundle& b, const fs::path&) { b.manifest["build"] = "123\n"; },
       "Incompatible release metadata"},
      {"minimumOS without minor", [](ReleaseBundle& b, const fs::path&) { b.manifest["minimumOS"] = "15"; },
       "Incompatible release metadata"},
      {"minimumOS with four parts",
       [](ReleaseBundle& b, const fs::path&) { b.manifest["minimumOS"] = "15.2.1.4"; },
       "Incompatible release metadata"},
      {"minimumOS newer than the running system",
       [](ReleaseBundle& b, const fs::path&) { b.manifest["minimumOS"] = "99.0"; },
       "New release needs macOS 99.0"},
      {"minimumOS piece beyond 64 bits",
       [](ReleaseBundle& b, const fs::path&) { b.manifest["minimumOS"] = "1.99999999999999999999"; },
       "Invalid minimum OS version"},
      {"other arch", [](ReleaseBundle& b, const fs::path&) { b.manifest["arch"] = "x86_64"; },
       "Incompatible release metadata"},
      {"schema 2", [](ReleaseBundle& b, const fs::path&) { b.manifest["schema"] = 2; },
       "Incompatible release metadata"},
      {"releaseID with a space", [](ReleaseBundle& b, const fs::path&) { b.manifest["releaseID"] = "a b"; },
       "Incompatible release metadata"},
      {"unknown guest migration", [](ReleaseBundle& b, const fs::path&) { b.manifest["guestPatch"] = "v2"; },
       "Incompatible release metadata"},
      {"app names another build",
       [](ReleaseBundle& b, const fs::path&) {
         // The manifest keeps build 123 while the property list now says 124. No digest is
         // involved, as the list isn't among the manifest's files.
         writeFile(b.app() / "Contents/Info.plist", plist("org.quorvantheon.tavrin.mvp", "124"));
       },
       "Incompatible or incomplete release contract"},
      {"app property list unreadable",
       [](ReleaseBundle& b, const fs::path&) { writeFile(b.app() / "Contents/Info.plist", "not a plist"); },
       "Incompatible or incomplete release contract"},
      {"host executable not listed",
       [](ReleaseBundle& b, const fs::path&) { b.manifest["files"].erase(hostExe); },
       "Incompatible or incomplete release contract"},
      {"host names another identifier",
       [](ReleaseBundle& b, const fs::path&) { writeFile(b.app() / hostPlist, plist("org.example", "999")); },
       "Host/App release mismatch"},
      {"host names another build",
       [](ReleaseBundle& b, const fs::path&) {
         // The identifier is right here and only the build differs, 122 against 123, so the row
         // fails only if the host's build is compared too.
         writeFile(b.app() / hostPlist, plist("org.quorvantheon.tavrin.mvp.host", "122"));
       },
       "Host/App release mismatch"},
      {"dot-dot key naming an existing file",
       [](ReleaseBundle& b, const fs::path&) {
         // The key resolves to Contents/Info.plist: the first dot-dot leaves GuestUpdate, the
         // second leaves Resources. File and digest are both right, so only the form of the path
         // can cause the refusal.
         b.manifest["files"]["Contents/Resources/GuestUpdate/../../Info.plist"] =
             TavrinUpdate::sha256(b.app() / "Contents/Info.plist").value();
       },
       "Invalid release path or digest"},
      {"absolute key",
       [](ReleaseBundle& b, const fs::path&) {
         // Names a file that exists and carries its correct digest, so the refusal must come from
         // the key being absolute.
         b.manifest["files"][(b.app() / script).string()] = b.manifest["files"][script];
       },
       "Invalid release path or digest"},
      {"doubled slash and dot components are accepted",
       [](ReleaseBundle& b, const fs::path&) {
         // Once normalised, this key names the script that is already listed. The bundle then
         // lists one file under two spellings, and both entries have to pass.
         b.manifest["files"]["Contents/Resources//GuestUpdate/./source/next/guest/cold-bootstrap.py"] =
             b.manifest["files"][script];
       },
       ""},
      {"uppercase digest",
       [](ReleaseBundle& b, const fs::path&) {
         std::string d = b.manifest["files"][script];
         // The cast to unsigned char is needed because toupper has undefined behaviour for
         // negative values other than EOF.
         for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         b.manifest["files"][script] = d;
       },
       "Invalid release path or digest"},
      {"symbolic link out of the bundle is refused before it is read",
       [](ReleaseBundle& b, const fs::path& outside) {
         // A folder outside: digesting it would fail with the file system's error instead.
         fs::create_directories(outside / "secret");
         // The link itself lies in the payload, so its key looks harmless and only resolving the
         // link shows that it leaves the bundle.
         fs::create_symlink(outside / "secret", b.payload() / "escape");
         // Any 64 lowercase hex digits will do: the digest must be well formed to pass the format
         // check and reach the check of the file.
         b.manifest["files"]["Contents/Resources/GuestUpdate/escape"] = std::string(64, 'a');
       },
       "Release digest mismatch: Contents/Resources/GuestUpdate/escape"},
      {"symbolic link inside the bundle is followed",
       [](ReleaseBundle& b, const fs::path&) {
         // The target is an absolute path, yet it lies inside the bundle, so where a link ends
         // decides and not how it is written. The script's own digest must match through the link.
         fs::create_symlink(b.app() / script, b.payload() / "alias.py");
         b.manifest["files"]["Contents/Resources/GuestUpdate/alias.py"] = b.manifest["files"][script];
       },
       ""},
      {"missing listed file",
       [](ReleaseBundle& b, const fs::path&) {
         // The digest is well formed, so validation gets as far as opening the file and the row
         // sees ENOENT instead of a format error.
         b.manifest["files"]["Contents/Resources/GuestUpdate/missing"] = std::string(64, '0');
       },
       "errno:" + std::to_string(ENOENT)},
      {"guestPatch without payload files",
       [](ReleaseBundle& b, const fs::path&) {
         // Both executables stay listed because the contract demands them; dropping the host's
         // would give the "incomplete release contract" error first. guestPatch is still set, now
         // with no payload entry behind it.
         json files = json::object();
         files[appExe] = b.manifest["files"][appExe];
         files[hostExe] = b.manifest["files"][hostExe];
         b.manifest["files"] = files;
       },
       "Unsupported guest migration"},
      {"changed byte outside the code section",
       [](ReleaseBundle& b, const fs::path&) {
         std::string exe = readFile(b.app() / appExe);
         // Finds the trailer that ReleaseBundle gave the app executable. The text must stay the
         // same in both places, or find returns npos and the index is out of range.
         exe[exe.find("signature-1")] ^= 0x5A;  // as a new code signature would
         writeFile(b.app() / appExe, exe);
       },
       ""},
      {"changed byte inside the code section",
       [](ReleaseBundle& b, const fs::path&) {
         std::string exe = readFile(b.app() / appExe);
         // Offset 64 is the first byte after the 64-byte ELF header, where the fixture's code
         // starts. Flipping one bit there must change the digest.
         exe[64] ^= 0x01;
         writeFile(b.app() / appExe, exe);
       },
       "Release digest mismatch: " + appExe},
      {"changed payload file",
       [](ReleaseBundle& b, const fs::path&) { writeFile(b.app() / script, "print('evil')\n"); },
       "Release digest mismatch: " + script},
  };
  // Each row gets a fresh folder, so links and damaged files can't leak into the next. The
  // manifest is written a second time because changes to it are made in memory; calling write()
  // there would also restore the files a row has just damaged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ReleaseBundle bundle(dir / "Tavrin.app");
    bundle.write();
    c.change(bundle, dir / "outside");
    bundle.writeManifest();
    EXPECT_EQ(outcome(bundle.app()), c.expected);
  }
}

// The bundle's root is reached through a link while its files resolve below "real". A check for
// links leaving the bundle must resolve the root too, or it would take every file for an outsider.
TEST(TavrinRelease, ValidatesABundleReachedThroughASymbolicLink) {
  TempDir dir;
  ReleaseBundle bundle(dir / "real/Tavrin.app");
  bundle.write();
  fs::create_symlink(dir / "real", dir / "link");
  EXPECT_EQ(outcome(dir / "link/Tavrin.app"), "");
}

TEST(TavrinRelease, DecodeTable) {
  // The digest "b" is no real digest and still decodes: decoding checks types and required keys,
  // while the form of paths and digests is left to validate.
  const json valid = {{"schema", 1},        {"releaseID", "r"},  {"build", "1"},     {"arch", "arm64"},
                      {"minimumOS", "1.0"}, {"hostProtocol", 1}, {"minimumPeer", 1}, {"files", {{"a", "b"}}}};
  struct DecodeCase {
    const char* name;
    std::function<void(json&)> change;
    bool decodes;
  };
  const std::vector<DecodeCase> cases = {
      {"all required keys", [](json&) {}, true},
      {"unknown keys ignored",
       [](json& j) {
         j["extra"] = {1, 2};
       },
       true},
      {"guestPatch null counts as absent", [](json& j) { j["guestPatch"] = nullptr; }, true},
      {"missing files", [](json& j) { j.erase("files"); }, false},
      {"missing schema", [](json& j) { j.erase("schema"); }, false},
      {"schema as text", [](json& j) { j["schema"] = "1"; }, false},
      {"schema with a fraction", [](json& j) { j["schema"] = 1.5; }, false},
      {"schema written with a zero fraction", [](json& j) { j["schema"] = 1.0; }, true},
      // Beyond the integers: no cast of it may happen (undefined behaviour under the sanitizers).
      {"schema far beyond the integers", [](json& j) { j["schema"] = 1e300; }, false},
      {"hostProtocol far below the integers", [](json& j) { j["hostProtocol"] = -1e19; }, false},
      {"build as a number", [](json& j) { j["build"] = 123; }, false},
      {"files as a list", [](json& j) { j["files"] = json::array(); }, false},
      {"a digest that is not text", [](json& j) { j["files"]["a"] = 1; }, false},
      {"guestPatch as a number", [](json& j) { j["guestPatch"] = 1; }, false},
      {"top level not an object", [](json& j) { j = json::array({1}); }, false},
  };
  // Every row goes through dump(), so decode sees text as a file would hold it. A schema of 1.0 is
  // written as "1.0", is parsed as a floating-point number and must still be taken as the integer
  // 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json j = valid;
    c.change(j);
    auto r = TavrinRelease::decode(j.dump());
    // The fields are looked at only when decoding succeeded and was meant to. The comparison of
    // ok() below catches a mismatch in either direction.
    if (r && c.decodes) {
      EXPECT_EQ(r->releaseID, "r");
      EXPECT_EQ(r->files.at("a"), "b");
      EXPECT_FALSE(r->guestPatch);
    }
    EXPECT_EQ(r.ok(), c.decodes);
  }
  // Cut-off JSON needs its own check, since dump() in the table always produces a complete
  // document.
  EXPECT_FALSE(TavrinRelease::decode("{").ok());
}

TEST(TavrinRelease, MetadataPatternsTable) {
  struct Case {
    const char* key;
    std::string value;
    bool accepted;
  };
  // Rows sit on the limits: a releaseID of 128 characters passes and one of 129 fails. The build
  // of 100001 digits must pass, so the check can neither convert it to a machine integer nor
  // recurse once per character.
  const std::vector<Case> cases = {
      {"releaseID", std::string(128, 'a'), true},
      {"releaseID", std::string(129, 'a'), false},
      {"releaseID", "", false},
      {"releaseID", "tavrin_0.5-rc.1", true},
      {"releaseID", "a/b", false},
      {"releaseID", "\u00e9", false},
      {"build", "1", true},
      {"build", "0", false},
      {"build", "12a", false},
      {"build", " 12", false},
      {"build", "1" + std::string(100000, '0'), true},
      {"minimumOS", "1.0.0", true},
      {"minimumOS", "1..0", false},
      {"minimumOS", ".1", false},
      {"minimumOS", "1.0.", false},
      {"minimumOS", "1.a", false},
      {"minimumOS", "-1.0", false},
      {"minimumOS", "1.0\n", false},
  };
  for (const auto& c : cases) {
    // The value is cut to 40 characters so that the very long build doesn't flood the failure
    // output.
    SCOPED_TRACE(std::string(c.key) + "=" + c.value.substr(0, 40));
    // All other fields get acceptable values first and then one is replaced, so the result depends
    // on the field under test alone.
    TavrinRelease r;
    r.schema = r.hostProtocol = r.minimumPeer = 1;
    r.arch = "arm64";
    r.releaseID = "r";
    r.build = "1";
    r.minimumOS = "1.0";
    if (std::string(c.key) == "releaseID") r.releaseID = c.value;
    if (std::string(c.key) == "build") r.build = c.value;
    if (std::string(c.key) == "minimumOS") r.minimumOS = c.value;
    Status accepted = r.validateMetadata();
    if (!accepted) {
      EXPECT_EQ(accepted.message(), "Incompatible release metadata");
    }
    EXPECT_EQ(accepted.ok(), c.accepted);
  }
}

// The bundle folder doesn't exist at all. The error must keep its ENOENT code, which outcome()
// above relies on to tell file system errors from refusals.
TEST(TavrinRelease, ReadOfAMissingManifestIsTheFileSystemsError) {
  TempDir dir;
  auto read = TavrinRelease::read(dir / "Tavrin.app");
  EXPECT_FALSE(read.ok());
  EXPECT_EQ(read.status().code(), ENOENT);
}

}  // namespace
}  // namespace tavrin::test
