#include "basics/StateFiles.h"

#include <map>
#include <mutex>

#include "basics/Log.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrin::StateFiles {

namespace fs = std::filesystem;

void note(const fs::path& file, const std::string& problem) {
  // Process-wide, as the log is: a launch says each bad file once, whichever part read it.
  static std::mutex m;
  static std::map<std::string, std::string> said;
  {
    std::lock_guard<std::mutex> lock(m);
    auto it = said.find(file.string());
    if (problem.empty()) {
      if (it != said.end()) said.erase(it);
      return;
    }
    if (it != said.end() && it->second == problem) return;
    said[file.string()] = problem;
  }
  // Outside the lock: the log finds its folder through the defaults, which may be this file.
  log(escapeControls(file.string()) + " was not read: " + problem);
}

nlohmann::json read(const fs::path& file, size_t limit) {
  JsonFile::Reading r = JsonFile::read(file, limit);
  note(file, r.problem);
  return std::move(r.object);
}

nlohmann::json defaults(const std::string& domain) {
  if (!UserDefaults::validDomain(domain)) return nlohmann::json::object();
  return read(UserDefaults::file(domain));
}

}  // namespace tavrin::StateFiles
