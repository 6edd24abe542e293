/*
 * Keeps the state of a run on disk and passes it on to the guest. journal() reads the file anew at
 * each call and save() merges changes into it, so no copy in memory can go stale; phase() is a
 * logged save. tellGuest() builds its command from the id and target in the journal and the short
 * code that reasonCode() finds for a reason. First setup has a file of its own, changed through
 * setFirstSetup().
 */
#include <sys/stat.h>

#include <cmath>

#include "base/JsonFile.h"
#include "basics/Log.h"
#include "basics/StateFiles.h"
#include "basics/TavrinShared.h"
#include "osupdates/OSUpdates.h"
#include "protocol/HostBusy.h"

namespace tavrin {

namespace fs = std::filesystem;
using json = nlohmann::json;

double OSUpdates::autoEveryAtNight() {
  return qaAnyTime() ? 60 : 600;
}

const std::set<std::string>& OSUpdates::active() {
  return HostBusy::osUpdatePhases();
}

// A null host becomes the default Host, so host_ can be used without a test. http is not set here,
// and probe() needs it.
OSUpdates::OSUpdates(std::shared_ptr<RunLoop> loop, std::shared_ptr<UpdateMachine> machine,
                     std::shared_ptr<UpdateSystem> system, std::shared_ptr<Host> host)
    : loop(std::move(loop)),
      vm(std::move(machine)),
      system_(std::move(system)),
      host_(host ? std::move(host) : std::make_shared<Host>()) {}

fs::path OSUpdates::dir() {
  return TavrinShared::supportDir() / "os-updates";
}
fs::path OSUpdates::journalURL() {
  return dir() / "journal.json";
}
fs::path OSUpdates::copyURL() {
  return dir() / "disk-before-update.img";
}
fs::path OSUpdates::replacedURL() {
  return dir() / "disk-replaced.img";
}
fs::path OSUpdates::activityURL() {
  return dir() / "app-activity.json";
}
fs::path OSUpdates::firstSetupURL() {
  return dir() / "first-setup-update.json";
}
fs::path OSUpdates::diskURL() {
  return TavrinShared::osDir() / "disk.img";
}
fs::path OSUpdates::failureLogURL() {
  return TavrinShared::logsDir() / "tavrin-os-update-failed.log";
}

std::optional<json> OSUpdates::object(const Result<std::string>& answer) {
  if (!answer) return std::nullopt;
  // With exceptions off, broken text gives a discarded value instead of a throw.
  auto j = json::parse(*answer, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

json OSUpdates::journal() {
  return StateFiles::read(journalURL());
}

namespace {
void makeDir() {
  std::error_code ec;
  fs::create_directories(OSUpdates::dir(), ec);
  // create_directories() leaves the mode to the umask, so it is narrowed to the owner afterwards,
  // also for a directory that was already there.
  if (!ec) ::chmod(OSUpdates::dir().c_str(), 0700);
}
}  // namespace

void OSUpdates::save(const json& changes) {
  json j = journal();
  // Keys not named keep their values: saving only "phase" leaves "target" alone. A null is stored,
  // not erased, which is why readers test the type.
  for (auto it = changes.begin(); it != changes.end(); ++it) j[it.key()] = it.value();
  j["updatedAt"] = loop->now();
  makeDir();
  // The phase is the crash-safe state of a run only if a power loss cannot bring back an older one.
  (void)JsonFile::write(j, journalURL(),
                        {.badText = JsonFile::BadText::fail, .durability = JsonFile::Durability::durable});
  // Told after the write, so a host that reads the journal now finds the new state.
  host_->updatesChanged();
}

void OSUpdates::phase(const std::string& name) {
  log("TavrinOS update: " + name);
  save({{"phase", name}});
}

namespace {
bool isText(const json& j, const char* key) {
  return j.contains(key) && j[key].is_string();
}

// The target becomes one word of a space-separated command, so a space or line break would shift
// the fields after it. Takes 1 to 41 ASCII characters: "1.4.0-rc.1" passes, "-1.4" and "1.4 0" do
// not.
bool safeTarget(const std::string& t) {
  if (t.empty() || t.size() > 41) return false;
  auto ok = [](char c, bool first) {
    if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 128) return true;
    return !first && (c == '.' || c == '+' || c == '-');
  };
  for (size_t i = 0; i < t.size(); ++i)
    if (!ok(t[i], i == 0)) return false;
  return true;
}
}  // namespace

void OSUpdates::tellGuest(const std::string& phase, const std::string& result, const Reason& reason) {
  json j = journal();
  // Without an id or target the guest is told nothing, and the run goes on. The command has no
  // completion either, so a lost message changes nothing.
  if (!isText(j, "id") || !isText(j, "target")) return;
  std::string id = j["id"].get<std::string>().substr(0, 36);
  std::string target = j["target"].get<std::string>();
  if (!safeTarget(target)) return;
  send("update-phase " + id + " " + phase + " " + target + " " + result + " " + reasonCode(reason));
}

// The first pattern found wins, so order matters: "the Tavrin window didn't answer" gives "window"
// because that row stands before "didn't answer". The patterns must be lower case and follow the
// wording of the reasons; a reworded reason can end as "other".
std::string OSUpdates::reasonCode(const Reason& reason) {
  if (!reason) return "-";
  static const std::pair<const char*, const char*> table[] = {
      {"installer said", "installer"},
      {"installer stopped", "interrupted"},
      {"part of the update", "drift"},
      {"reports", "version"},
      {"window didn", "window"},
      {"still running after", "timeout"},
      {"stopped during", "stopped"},
      {"stopped answering", "noanswer"},
      {"shut down cleanly", "shutdown"},
      {"free space", "space"},
      {"couldn't copy", "copy"},
      {"already up to date", "current"},
      {"already running", "running"},
      {"didn't answer", "noanswer"},
      {"didn't start", "notstarted"},
      {"did not start", "notstarted"},
      {"quit", "quit"},
  };
  std::string lower = *reason;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [pattern, code] : table)
    if (lower.find(pattern) != std::string::npos) return code;
  return "other";
}

std::optional<double> OSUpdates::postponedUntil() const {
  json j = journal();
  if (j.contains("postponedUntil") && j["postponedUntil"].is_number())
    return j["postponedUntil"].get<double>();
  return std::nullopt;
}

void OSUpdates::setPostponedUntil(std::optional<double> date) {
  // The null written for no date reads back as absent, because postponedUntil() accepts numbers
  // only.
  save({{"postponedUntil", date ? json(*date) : json(nullptr)}});
}

std::optional<std::string> OSUpdates::postponedNight() const {
  json j = journal();
  if (isText(j, "postponedNight")) return j["postponedNight"].get<std::string>();
  return std::nullopt;
}

void OSUpdates::setFirstSetup(const std::string& state, const json& extra) {
  json j = StateFiles::read(firstSetupURL());
  // Changes an existing request only; it does not create one where first setup asked for nothing.
  if (j.empty() || !j.contains("state")) return;
  j["state"] = state;
  for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
  makeDir();
  (void)JsonFile::write(j, firstSetupURL(),
                        {.layout = JsonFile::Layout::compact, .badText = JsonFile::BadText::fail});
}

}  // namespace tavrin
