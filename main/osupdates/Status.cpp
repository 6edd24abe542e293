/*
 * Answers questions about a guest OS update from the journal, the busy flag and the machine's
 * state, and changes none of them. The journal is read afresh on each call, and its values are
 * type-checked before they are used as text. The refusal in blocked() builds on
 * copyIsOnlyGoodState(), while newer() compares releases through pieces(), which is more lenient
 * than isVersion().
 */
#include <signal.h>

#include <cerrno>

#include "basics/StateFiles.h"
#include "osupdates/OSUpdates.h"

namespace tavrin {

using json = nlohmann::json;

std::optional<std::string> OSUpdates::statusText() const {
  json j = journal();
  // A journal can outlast its run, so the phase counts only while busy is set, and a phase outside
  // active() gives no text either.
  if (!busy || !j.contains("phase") || !j["phase"].is_string()) return std::nullopt;
  std::string phase = j["phase"].get<std::string>();
  if (!active().count(phase)) return std::nullopt;
  if (phase == "restoring") return "TavrinOS update didn't finish — restoring the copy…";
  std::string text = "Updating TavrinOS";
  if (j.contains("target") && j["target"].is_string()) text += " to " + j["target"].get<std::string>();
  return text + "…";
}

std::optional<std::string> OSUpdates::blocked() const {
  if (busy) return "an update is running";
  if (otherWork()) return "Tavrin is updating itself";
  // A copy that could not be put back is the only good state of the guest disk: no run may
  // replace it until someone has dealt with it.
  if (copyIsOnlyGoodState()) return "a copy of TavrinOS from a failed update is kept";
  // The host is asked about an open upgrade only when the guest runs; in any other state the last
  // refusal applies.
  bool running = vm->state() == UpdateMachine::State::running;
  if (running) {
    if (host_->upgradeOpen()) return "an upgrade is open";
    return std::nullopt;
  }
  return "TavrinOS is not running";
}

bool OSUpdates::copyIsOnlyGoodState() {
  std::error_code ec;
  // With the error code overload a failed lookup does not throw; it counts as no copy.
  if (!std::filesystem::exists(copyURL(), ec)) return false;
  json j = journal();
  auto is = [&](const char* key, const char* value) { return j.contains(key) && j[key] == value; };
  // The copy matters while it is being put back, or after a run that ended in failure. A "done"
  // phase with another result leaves the disk replaceable.
  return is("phase", "restoring") || (is("phase", "done") && is("result", "failed"));
}

bool OSUpdates::isVersion(const std::string& text) {
  // N.N.N, optionally followed by "-" and 1 to 24 of [0-9A-Za-z.].
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    const size_t start = i;
    while (i < text.size() && digit(text[i])) ++i;
    // Each part needs a digit, so "1..3" stops here at the second part.
    if (i == start) return false;
    if (part < 2) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  if (i == text.size()) return true;
  if (text[i] != '-') return false;
  // For "1.2.3-rc1", i is 5 and the size 9, giving 3 suffix characters; "1.2.3-" gives 0 and is
  // refused.
  const size_t suffix = text.size() - i - 1;
  if (suffix < 1 || suffix > 24) return false;
  for (size_t k = i + 1; k < text.size(); ++k) {
    const char c = text[k];
    if (!(digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.')) return false;
  }
  return true;
}

namespace {
// The three numeric pieces of a release number, or nothing when it does not count.
std::optional<std::vector<std::string>> pieces(const std::string& text) {
  std::string core = text.substr(0, text.find('-'));
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= core.size()) {
    size_t dot = core.find('.', start);
    std::string piece = core.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!piece.empty()) {
      for (char c : piece)
        if (c < '0' || c > '9') return std::nullopt;
      size_t nonzero = piece.find_first_not_of('0');
      // Stripping zeros lets newer() compare by length without overflow: "007" becomes "7" and
      // "000" becomes "0".
      out.push_back(nonzero == std::string::npos ? "0" : piece.substr(nonzero));
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (out.size() != 3) return std::nullopt;
  return out;
}
}  // namespace

// Suffixes are cut off first, so "1.2.3-rc1" and "1.2.3" are equal and neither is newer. For
// "1.10.0" against "1.9.3" the second pieces decide: "10" is longer than "9".
bool OSUpdates::newer(const std::string& a, const std::string& than) {
  auto x = pieces(a), y = pieces(than);
  if (!x || !y) return false;
  for (size_t i = 0; i < 3; ++i) {
    const std::string &p = (*x)[i], &q = (*y)[i];
    if (p == q) continue;
    // Numbers without leading zeros: the longer is larger, else the text order decides.
    return p.size() != q.size() ? p.size() > q.size() : p > q;
  }
  return false;
}

bool OSUpdates::appRecording(double now) {
  json j = StateFiles::read(activityURL());
  if (!j.contains("pid") || !j["pid"].is_number_integer()) return false;
  auto pid = j["pid"].get<int64_t>();
  // Signal 0 delivers nothing and just probes the process. The range check comes first because
  // kill() treats zero and negative ids as process groups.
  if (pid <= 0 || pid > INT32_MAX || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  if (!j.contains("at") || !j["at"].is_number()) return false;
  // The entry must be under 90 seconds old: written at 1000, it counts at 1089 but not at 1090.
  if (!(now - j["at"].get<double>() < 90)) return false;
  if (j.contains("recording") && j["recording"].is_boolean()) return j["recording"].get<bool>();
  // A live, fresh entry without a boolean flag counts as recording.
  return true;
}

}  // namespace tavrin
