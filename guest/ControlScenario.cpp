#include "ControlScenario.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "Console.h"
#include "Scenario.h"
#include "VsockServer.h"

namespace tavrin::guest::ControlScenario {

namespace {

struct Scripted {
  bool hang = false;
  std::string bytes;
  double repeat = 1;
};

// The entry in one of the forms above; absent for any other (a test's typo must not end the
// guest, as reading a value of the wrong type would).
std::optional<Scripted> scripted(const nlohmann::json& entry) {
  if (entry.is_string()) return Scripted{false, entry.get<std::string>(), 1};
  if (!entry.is_object()) return std::nullopt;
  Scripted s;
  if (auto hang = entry.find("hang"); hang != entry.end()) {
    if (!hang->is_boolean()) return std::nullopt;
    s.hang = hang->get<bool>();
  }
  if (auto bytes = entry.find("bytes"); bytes != entry.end()) {
    if (!bytes->is_string()) return std::nullopt;
    s.bytes = bytes->get<std::string>();
  }
  if (auto repeat = entry.find("repeat"); repeat != entry.end()) {
    if (!repeat->is_number()) return std::nullopt;
    s.repeat = std::clamp(repeat->get<double>(), 0.0, 1e9);
  }
  return s;
}

void send(const Scripted& s, int fd) {
  if (s.hang) {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    return;
  }
  // Whole chunks so that a large answer does not cost a system call per copy.
  std::string chunk;
  while (!s.bytes.empty() && chunk.size() < 65536) chunk += s.bytes;
  const size_t per = s.bytes.empty() ? 0 : chunk.size() / s.bytes.size();
  size_t left = static_cast<size_t>(s.repeat);
  while (left > 0 && per > 0) {
    size_t n = std::min(left, per);
    Vsock::writeAll(fd, chunk.substr(0, n * s.bytes.size()));
    left -= n;
  }
}

}  // namespace

bool answer(const std::string& word, int fd) {
  auto scenario = Scenario::read();
  auto answers = scenario.find("controlAnswers");
  if (answers == scenario.end() || !answers->is_object()) return false;
  auto entry = answers->find(word);
  if (entry == answers->end()) return false;
  auto s = scripted(*entry);
  if (!s) {
    Console::line("control scenario: the answer to " + word + " is malformed: ignored");
    return false;
  }
  send(*s, fd);
  ::close(fd);
  return true;
}

}  // namespace tavrin::guest::ControlScenario
