/*
 * Stores settings as one JSON file per domain. The getters go through value() to domain(), which
 * reads and parses the whole file each time; set() starts from the same object, changes one key
 * and writes everything back.
 */
#include "platform/UserDefaults.h"

#include <fstream>
#include <iterator>

#include "platform/Files.h"
#include "platform/Xdg.h"

namespace tavrin::UserDefaults {

namespace fs = std::filesystem;

fs::path domainFolder(const std::string& domain) {
  return Xdg::configHome() / domain;
}
fs::path file(const std::string& d) {
  return domainFolder(d) / "defaults.json";
}

nlohmann::json domain(const std::string& d) {
  // A domain name is a reverse-DNS identifier, never a path.
  if (d.empty() || d.find('/') != std::string::npos || d == "." || d == "..") return nlohmann::json::object();
  std::ifstream in(file(d), std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last argument turns exceptions off, so bad text comes back as a discarded value.
  auto j = nlohmann::json::parse(data, nullptr, false);
  // An array or a bare number is valid JSON, but the callers look up and assign by key, which
  // needs an object.
  if (j.is_discarded() || !j.is_object()) return nlohmann::json::object();
  return j;
}

std::optional<nlohmann::json> value(const std::string& d, const std::string& key) {
  auto j = domain(d);
  auto it = j.find(key);
  // A key holding JSON null is present here; string() and boolean() then turn it down by its type.
  if (it == j.end()) return std::nullopt;
  return *it;
}

std::optional<std::string> string(const std::string& d, const std::string& key) {
  auto v = value(d, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool boolean(const std::string& d, const std::string& key) {
  auto v = value(d, key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  // 1 and -1 read as true and 0 as false, while 1.0 or the text "true" reads as false.
  if (v->is_number_integer()) return v->get<long long>() != 0;
  return false;
}

Status set(const std::string& d, const std::string& key, const std::optional<nlohmann::json>& v) {
  auto j = domain(d);
  if (v)
    j[key] = *v;
  else
    j.erase(key);
  // dump can throw as well as create_directories, on a string that is not UTF-8.
  try {
    fs::create_directories(domainFolder(d));
    return Files::writeAtomically(file(d), j.dump(2) + "\n", 0600);
  } catch (const std::exception& e) {
    return statusFrom(e);
  }
}

}  // namespace tavrin::UserDefaults
