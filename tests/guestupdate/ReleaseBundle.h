#pragma once
// Small app bundle trees with a release manifest, for the release and payload tests.
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace tavrin::test {

std::string plist(const std::string& identifier, const std::string& version);

// Writes a valid release below `app`: both property lists, both executables, a guest
// payload, and the manifest listing them with their digests.
class ReleaseBundle {
 public:
  explicit ReleaseBundle(std::filesystem::path app, const std::string& build = "123");

  // Contents (relative path -> bytes) and the manifest; write() puts both on disk.
  std::map<std::string, std::string> contents;
  nlohmann::json manifest;

  // Adds a file and lists it with the digest of its bytes.
  void add(const std::string& path, const std::string& bytes);
  // Adds an ELF executable and lists it with the digest of its code alone.
  void addExecutable(const std::string& path, const std::string& code, const std::string& trailer);
  void write() const;
  void writeManifest() const;
  const std::filesystem::path& app() const { return app_; }
  std::filesystem::path payload() const { return app_ / "Contents/Resources/GuestUpdate"; }

 private:
  std::filesystem::path app_;
};

}  // namespace tavrin::test
