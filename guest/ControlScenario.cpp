/*
 * Looks the command word up in the scenario, read afresh on each call, and plays the scripted
 * answer on the connection. On false nothing was written and fd is still the caller's to close.
 */
#include "ControlScenario.h"

#include <unistd.h>

#include <algorithm>

#include "Scenario.h"
#include "VsockServer.h"

namespace tavrin::guest::ControlScenario {

bool answer(const std::string& word, int fd) {
  auto scenario = Scenario::read();
  auto answers = scenario.find("controlAnswers");
  if (answers == scenario.end() || !answers->is_object()) return false;
  auto entry = answers->find(word);
  if (entry == answers->end()) return false;
  if (entry->is_string()) {
    Vsock::writeAll(fd, entry->get<std::string>());
  } else if (entry->is_object()) {
    if (entry->value("hang", false)) {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    } else {
      const std::string bytes = entry->value("bytes", std::string());
      const double repeat = std::clamp(entry->value("repeat", 1.0), 0.0, 1e9);
      // Whole chunks so that a large answer does not cost a system call per copy.
      std::string chunk;
      while (!bytes.empty() && chunk.size() < 65536) chunk += bytes;
      // per is the number of copies in one chunk. Three bytes give a chunk of 65538 bytes, or
      // 21846 copies, so a repeat of 30000 goes out as 21846 and then 8154 copies.
      const size_t per = bytes.empty() ? 0 : chunk.size() / bytes.size();
      size_t left = static_cast<size_t>(repeat);
      while (left > 0 && per > 0) {
        size_t n = std::min(left, per);
        Vsock::writeAll(fd, chunk.substr(0, n * bytes.size()));
        left -= n;
      }
    }
  } else {
    return false;
  }
  ::close(fd);
  return true;
}

}  // namespace tavrin::guest::ControlScenario
