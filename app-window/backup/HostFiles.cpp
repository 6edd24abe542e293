#include "HostFiles.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>

#include "protocol/HostBusy.h"

namespace tavrin::backup {

namespace fs = std::filesystem;
using json = nlohmann::json;

json readObject(const fs::path& file, size_t limit) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return json::object();
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= limit) {
    text.resize(limit + 1);
    size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  if (text.empty() || text.size() > limit) return json::object();
  json parsed = json::parse(text, nullptr, false);
  return parsed.is_object() ? parsed : json::object();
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
  if (!nonce || pid == r.end() || !pid->is_number_integer() || !expires || *expires <= now) return false;
  const int64_t id = pid->get<int64_t>();
  if (id <= 0 || id > INT32_MAX || !processAlive(static_cast<int>(id))) return false;
  return textAt(readObject(response), "nonce") != nonce;
}

}  // namespace

HostStatus readStatus(const fs::path& supportDir) {
  const json s = readObject(supportDir / "host-status.json");
  HostStatus status;
  auto state = textAt(s, "state");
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
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

std::optional<std::string> updateUnderWay(const fs::path& supportDir, double now) {
  const json journal = readObject(supportDir / "os-updates" / "journal.json");
  if (auto phase = textAt(journal, "phase")) {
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
