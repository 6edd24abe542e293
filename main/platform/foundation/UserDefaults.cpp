/*
 * Reads and changes settings kept as one JSON file per domain. Nothing is cached: each lookup
 * loads the domain's whole file and picks one key from the object, and set loads it, changes one
 * key and writes the whole object back. A bad domain name reads as an empty object, while set
 * answers it with EINVAL.
 */
#include "platform/foundation/UserDefaults.h"

#include <cerrno>

#include "base/JsonFile.h"
#include "platform/files/Xdg.h"

namespace tavrin::UserDefaults {

namespace fs = std::filesystem;

fs::path domainFolder(const std::string& domain) {
  return Xdg::configHome() / domain;
}
fs::path file(const std::string& d) {
  return domainFolder(d) / "defaults.json";
}

bool validDomain(const std::string& d) {
  // The name becomes one folder under the configuration home, so a slash, "." or ".." would lead
  // to another place.
  return !d.empty() && d.find('/') == std::string::npos && d != "." && d != "..";
}

nlohmann::json domain(const std::string& d) {
  if (!validDomain(d)) return nlohmann::json::object();
  return JsonFile::read(file(d)).object;
}

std::optional<nlohmann::json> value(const std::string& d, const std::string& key) {
  auto j = domain(d);
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  return *it;
}

std::optional<std::string> stringOf(const nlohmann::json& j, const std::string& key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// 1 and -1 read as true and 0 as false; the text "true" and the number 1.0 read as false.
bool booleanOf(const nlohmann::json& j, const std::string& key) {
  auto it = j.find(key);
  if (it == j.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer()) return it->get<long long>() != 0;
  return false;
}

std::optional<std::string> string(const std::string& d, const std::string& key) {
  return stringOf(domain(d), key);
}

bool boolean(const std::string& d, const std::string& key) {
  return booleanOf(domain(d), key);
}

Status set(const std::string& d, const std::string& key, const std::optional<nlohmann::json>& v) {
  if (!validDomain(d)) return Status::error("not a defaults domain: " + d, EINVAL);
  JsonFile::Reading current = JsonFile::read(file(d));
  if (!current.problem.empty())
    return Status::error(file(d).string() + " cannot be changed: " + current.problem, EINVAL);
  nlohmann::json& j = current.object;
  if (v)
    j[key] = *v;
  else
    j.erase(key);
  // create_directories throws when it fails; the catch turns that into a Status, so callers have
  // one way to learn of errors.
  try {
    fs::create_directories(domainFolder(d));
    return JsonFile::write(j, file(d),
                           {.layout = JsonFile::Layout::prettyLine, .badText = JsonFile::BadText::fail});
  } catch (const std::exception& e) {
    return statusFrom(e);
  }
}

}  // namespace tavrin::UserDefaults
