#pragma once
// User defaults: one JSON object per domain at $XDG_CONFIG_HOME/<domain>/defaults.json,
// read afresh on each use. A missing or broken file reads as empty.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/Status.h"

namespace tavrin::UserDefaults {

std::filesystem::path domainFolder(const std::string& domain);
std::filesystem::path file(const std::string& domain);
nlohmann::json domain(const std::string& domain);  // always an object
std::optional<nlohmann::json> value(const std::string& domain, const std::string& key);
std::optional<std::string> string(const std::string& domain, const std::string& key);
bool boolean(const std::string& domain, const std::string& key);  // absent or not true: false
// Writes one key (atomically, 0600); an absent value removes it.
Status set(const std::string& domain, const std::string& key, const std::optional<nlohmann::json>& value);

}  // namespace tavrin::UserDefaults
