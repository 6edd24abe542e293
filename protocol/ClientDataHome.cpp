#include "protocol/ClientDataHome.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/JsonFile.h"

namespace tavrin::ClientDataHome {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Small files only: a status or defaults file is a few hundred bytes.
json readObject(const fs::path& p) {
  return JsonFile::read(p).object;
}

fs::path fromEnv(const char* name, const fs::path& fallback) {
  const char* v = std::getenv(name);
  return v && v[0] == '/' ? fs::path(v) : fallback;
}

fs::path home() {
  const char* h = std::getenv("HOME");
  return h && h[0] == '/' ? fs::path(h) : fs::path("/");
}

// One spelling of a folder, without a trailing "/", as the host writes it.
fs::path standardized(const fs::path& folder) {
  std::string s = folder.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::vector<std::string> processArguments(int pid) {
  std::vector<std::string> out;
  if (pid <= 0) return out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::optional<long long> statusPid(const fs::path& dataHome) {
  json j = readObject(dataHome / "host-status.json");
  auto it = j.find("pid");
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

fs::path defaultDataHome() {
  json defaults = readObject(fromEnv("XDG_CONFIG_HOME", home() / ".config") / "org.quorvantheon.tavrin.mvp" /
                             "defaults.json");
  if (auto it = defaults.find("DataHome"); it != defaults.end() && it->is_string()) {
    std::string v = it->get<std::string>();
    if (!v.empty() && v[0] == '/') return standardized(v);
  }
  return standardized(fromEnv("XDG_DATA_HOME", home() / ".local/share") / "Tavrin MVP");
}

fs::path dataHome(const std::vector<std::string>& hostArguments, int hostPid) {
  for (size_t i = 0; i < hostArguments.size(); ++i) {
    if (hostArguments[i] != "--tavrin-data-home") continue;
    if (i + 1 < hostArguments.size() && !hostArguments[i + 1].empty() && hostArguments[i + 1][0] == '/') {
      fs::path given = standardized(hostArguments[i + 1]);
      if (hostPid > 0 && statusPid(given) == hostPid) return given;
    }
    break;  // only the first occurrence counts
  }
  return defaultDataHome();
}

}  // namespace tavrin::ClientDataHome
