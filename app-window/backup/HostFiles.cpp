/*
 * Answers from the state files in the support folder whether a state is recorded, whether a
 * process exists and whether an update is under way. Files are read through readObject, so a
 * missing or malformed one arrives as an empty object and its keys as absent. Nothing is kept
 * between calls: an answer is put together from separate reads, not from one snapshot.
 */
#include "HostFiles.h"

#include <signal.h>

#include <cerrno>
#include <cmath>
#include <string>

#include "base/JsonFile.h"
#include "protocol/HostBusy.h"

namespace tavrin::backup {

namespace fs = std::filesystem;
using json = nlohmann::json;

json readObject(const fs::path& file, size_t limit) {
  return JsonFile::read(file, limit).object;
}

namespace {

std::optional<std::string> textAt(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> numberAt(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A request or command of the app's that the host may still be carrying out: from a live
// process, not expired, and not yet answered under its nonce.
bool pending(const fs::path& request, const fs::path& response, double now) {
  const json r = readObject(request);
  auto nonce = textAt(r, "nonce");
  auto pid = r.find("pid");
  auto expires = numberAt(r, "expires");
  // A request whose expiry equals now has already ended.
  if (!nonce || pid == r.end() || !pid->is_number_integer() || !expires || *expires <= now) return false;
  const int64_t id = pid->get<int64_t>();
  // The range is checked before the cast to int: 4294967297 would otherwise narrow to 1 and pass
  // for a live process.
  if (id <= 0 || id > INT32_MAX || !processAlive(static_cast<int>(id))) return false;
  // A missing response yields no nonce, which differs from the request's, so the request counts as
  // unanswered.
  return textAt(readObject(response), "nonce") != nonce;
}

}  // namespace

HostStatus readStatus(const fs::path& supportDir) {
  const json s = readObject(supportDir / "host-status.json");
  HostStatus status;
  auto state = textAt(s, "state");
  // Without a "state" text the other keys are not looked at, and the result keeps its defaults.
  if (!state) return status;
  status.present = true;
  status.state = *state;
  auto pid = s.find("pid");
  if (pid != s.end() && pid->is_number_integer() && pid->get<int64_t>() > 0 &&
      pid->get<int64_t>() <= INT32_MAX)
    status.pid = static_cast<int>(pid->get<int64_t>());
  status.bootStartedAt = numberAt(s, "bootStartedAt");
  return status;
}

bool processAlive(int pid) {
  // EPERM means the process exists but may not be signalled. Zero and negative ids are kept from
  // kill, which takes them for process groups.
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

std::optional<std::string> updateUnderWay(const fs::path& supportDir, double now) {
  const json journal = readObject(supportDir / "os-updates" / "journal.json");
  if (auto phase = textAt(journal, "phase")) {
    // A named phase outside the set goes on to the guest files; startedAt counts only when no
    // phase is named.
    if (HostBusy::osUpdatePhases().count(*phase)) return HostBusy::osUpdateText;
  } else if (auto started = numberAt(journal, "startedAt");
             started && std::fabs(now - *started) < runWithoutPhase) {
    // A new run names no phase until its copy begins, and the host is busy from its start.
    return HostBusy::osUpdateText;
  }
  const fs::path updates = supportDir / "updates";
  if (pending(updates / "guest-command.json", updates / "guest-response.json", now) ||
      pending(updates / "host-request.json", updates / "host-response.json", now))
    return HostBusy::guestUpdateText;
  return std::nullopt;
}

}  // namespace tavrin::backup
