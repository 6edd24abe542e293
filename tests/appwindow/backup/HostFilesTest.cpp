// What the backup reads of the host's files: bounded, tolerant, and the updates under way
// that make the host drop "stop".
#include <unistd.h>

#include "BackupTestSupport.h"
#include "HostFiles.h"
#include "protocol/HostBusy.h"

namespace tavrin::backup::test {
namespace {

// Writes small JSON files into a fresh folder and checks what the backup makes of them. One test
// reads the host's status, where a missing, oversized or malformed file gives a status marked as
// not present. The other asks whether an update is under way, judged from journal, command and
// response files against a time passed in, and expects the host's own wording or nothing.
TEST(AppBackupHostFiles, StatusIsReadBoundedAndTolerantly) {
  TempDir home;
  const fs::path file = home / "host-status.json";
  writeFile(file, R"({"state":"running","pid":4242,"bootStartedAt":1798900000.5,"dataHome":"/x"})");
  HostStatus s = readStatus(home.path());
  EXPECT_TRUE(s.present);
  EXPECT_EQ(s.state, "running");
  EXPECT_EQ(s.pid, 4242);
  EXPECT_EQ(s.bootStartedAt, 1798900000.5);
  // The last text is well-formed JSON with a usable state; its padding alone is maxStateFile long,
  // so only the size can rule it out.
  for (const std::string& bad : {std::string("not json"), std::string("[]"), std::string(R"({"state":7})"),
                                 R"({"state":"running","pad":")" + std::string(maxStateFile, ' ') + "\"}"}) {
    writeFile(file, bad);
    EXPECT_FALSE(readStatus(home.path()).present) << bad.substr(0, 40);
  }
  fs::remove(file);
  EXPECT_FALSE(readStatus(home.path()).present);
}

TEST(AppBackupHostFiles, UpdatesUnderWayAreToldInTheHostsWords) {
  const double now = 1798900000;
  // This process is certain to be alive. The row for a dead app uses 2147483000, far above Linux's
  // highest pid limit of 4194304.
  const std::string live = std::to_string(::getpid());
  const std::string nonce = "\"0F6C5A3E-8D3B-4E7A-9C1D-2B4F6A8E0C11\"";
  // to_string() writes the double as 1798900060.000000, which is still a JSON number.
  const std::string command = "{\"nonce\":" + nonce + ",\"pid\":" + live +
                              ",\"peer\":1,\"expires\":" + std::to_string(now + 60) + "}";
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> files;
    std::optional<std::string> words;
  };
  // A journal without a phase is judged by its age: 30 seconds counts as under way, 3600 does not.
  // A command counts until it expires, its app dies or a response carries its nonce.
  const Case cases[] = {
      {"nothing", {}, std::nullopt},
      {"an OS update copying",
       {{"os-updates/journal.json", R"({"phase":"copying","target":"1.4.0"})"}},
       HostBusy::osUpdateText},
      {"an OS update restoring",
       {{"os-updates/journal.json", R"({"phase":"restoring"})"}},
       HostBusy::osUpdateText},
      {"an OS update just begun",
       {{"os-updates/journal.json", "{\"id\":\"x\",\"startedAt\":" + std::to_string(now - 30) + "}"}},
       HostBusy::osUpdateText},
      {"a run begun long ago that never copied",
       {{"os-updates/journal.json", "{\"id\":\"x\",\"startedAt\":" + std::to_string(now - 3600) + "}"}},
       std::nullopt},
      {"a finished OS update",
       {{"os-updates/journal.json", R"({"phase":"done","result":"ok"})"}},
       std::nullopt},
      {"a guest update command waiting",
       {{"updates/guest-command.json", command}},
       HostBusy::guestUpdateText},
      {"a guest update command answered",
       {{"updates/guest-command.json", command},
        {"updates/guest-response.json", "{\"nonce\":" + nonce + ",\"state\":\"applied\"}"}},
       std::nullopt},
      {"a guest update command expired",
       {{"updates/guest-command.json",
         "{\"nonce\":" + nonce + ",\"pid\":" + live + ",\"expires\":" + std::to_string(now - 1) + "}"}},
       std::nullopt},
      {"a guest update command of a dead app",
       {{"updates/guest-command.json",
         "{\"nonce\":" + nonce + ",\"pid\":2147483000,\"expires\":" + std::to_string(now + 60) + "}"}},
       std::nullopt},
      {"an update request waiting", {{"updates/host-request.json", command}}, HostBusy::guestUpdateText},
  };
  for (const auto& c : cases) {
    // A new home for each row keeps one row's files from deciding the next.
    TempDir home;
    for (const auto& [file, text] : c.files) writeFile(home / file, text);
    EXPECT_EQ(updateUnderWay(home.path(), now), c.words) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::backup::test
