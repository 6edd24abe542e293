#pragma once
// User defaults: one JSON object per domain at $XDG_CONFIG_HOME/<domain>/defaults.json,
// read afresh on each use through the tolerant reader (JsonFile::read): a missing, broken or
// oversized file reads as empty.
// Any thread.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/Status.h"

namespace tavrin::UserDefaults {

// A domain name is a reverse-DNS identifier, never a path.
bool validDomain(const std::string& domain);
std::filesystem::path domainFolder(const std::string& domain);
std::filesystem::path file(const std::string& domain);
nlohmann::json domain(const std::string& domain);  // always an object
std::optional<nlohmann::json> value(const std::string& domain, const std::string& key);
std::optional<std::string> string(const std::string& domain, const std::string& key);
bool boolean(const std::string& domain, const std::string& key);  // absent or not true: false
// The same rules on a domain's object already read.
std::optional<std::string> stringOf(const nlohmann::json& domain, const std::string& key);
bool booleanOf(const nlohmann::json& domain, const std::string& key);
// Writes one key (atomically, 0600); an absent value removes it. A file that is there but does
// not read is left alone: the change fails rather than replace what it held.
Status set(const std::string& domain, const std::string& key, const std::optional<nlohmann::json>& value);

}  // namespace tavrin::UserDefaults
