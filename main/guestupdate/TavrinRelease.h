#pragma once
// The release manifest of the app bundle (Contents/Resources/tavrin-release.json):
// the build both bundles carry, the oldest system it runs on, the protocol, and the
// digests of the bundle's files, the guest update payload among them.
// Any thread.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/Status.h"
#include "basics/TavrinShared.h"

namespace tavrin {

struct TavrinRelease {
  int64_t schema = 0;
  std::string releaseID;
  std::string build;
  std::string arch;
  std::string minimumOS;
  int64_t hostProtocol = 0;
  int64_t minimumPeer = 0;
  std::map<std::string, std::string> files;
  std::optional<std::string> guestPatch;

  // The host protocol version of this host.
  static constexpr int64_t peer = TavrinShared::hostProtocol;

  static inline const std::string manifestPath = "Contents/Resources/tavrin-release.json";
  // It lists every file of a release with its digest: larger than a state file, still small.
  static constexpr size_t manifestLimit = 1 << 20;
  static inline const std::string appExecutable = "Contents/MacOS/Tavrin";
  static inline const std::string hostExecutable =
      "Contents/Library/LoginItems/Tavrin Host.app/Contents/MacOS/Tavrin Host";
  static inline const std::string hostBundle = "Contents/Library/LoginItems/Tavrin Host.app";
  static inline const std::string guestUpdatePrefix = "Contents/Resources/GuestUpdate/";

  // Reads and decodes the manifest below the app bundle. Fails with the file system's
  // error (its errno as the code) when it cannot be read, with the text when it does not decode.
  static Result<TavrinRelease> read(const std::filesystem::path& app);
  // Every required key with its type; unknown keys ignored.
  static Result<TavrinRelease> decode(const std::string& bytes);

  // The record alone, against the running system.
  Status validateMetadata() const;
  // validateMetadata, then both property lists and every listed file's digest. Fails with
  // the text, or the file system's or the digest's failure unchanged.
  Status validate(const std::filesystem::path& app) const;

 private:
  // The same checks; they throw.
  void checkMetadata() const;
  void check(const std::filesystem::path& app) const;
};

}  // namespace tavrin
