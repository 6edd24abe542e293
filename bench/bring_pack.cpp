// Packing a Hermes plan of 2,000 small files and one large database, against the
// same sqlite3 backup and zip run by hand on the same files. Prints both times
// and their ratio. Usage: bench_bring_pack [database MB, default 200] [rounds, default 2]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bring/TavrinBringFromMac.h"
#include "platform/foundation/Process.h"

namespace fs = std::filesystem;
using namespace tavrin;
namespace Bring = TavrinBringFromMac;

namespace {

// Uses the steady clock, so a change of the system time during a run cannot bend the result.
double seconds(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A nonzero status ends the whole benchmark, because a tool that failed early would otherwise be
// timed as a fast one.
void mustRun(const std::string& path, const std::vector<std::string>& args, const fs::path& folder) {
  auto r = Process::run(path, args, folder);
  if (r.status != 0) {
    std::fprintf(stderr, "%s failed (%d): %s\n", path.c_str(), r.status, r.text.c_str());
    std::exit(1);
  }
}

// Makes the parent folders first, since an ofstream does not create them and each skill file sits
// in a folder of its own.
void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

}  // namespace

int main(int argc, char** argv) {
  int databaseMB = argc > 1 ? std::atoi(argv[1]) : 200;
  // At least one round, so the bests printed at the end are measured times and not their starting
  // values.
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  std::string tmpl = (fs::temp_directory_path() / "bench-bring-XXXXXX").string();
  // mkdtemp replaces the X's in tmpl itself, so the string holds the real folder name only after
  // this call.
  if (!::mkdtemp(tmpl.data())) return 1;
  fs::path root = tmpl;
  fs::path home = root / "home", hermes = home / ".hermes", hand = root / "hand";

  // Chat history compresses like text: rows of hex digits, about 1 KB each.
  std::printf("building the plan: %d MB database and 2000 small files\n", databaseMB);
  fs::create_directories(hermes);
  // hex(randomblob(500)) gives 1,000 characters a row, so databaseMB * 1000 rows make about the
  // size asked for: 200 MB is 200,000 rows.
  mustRun("/usr/bin/sqlite3",
          {(hermes / "state.db").string(),
           "CREATE TABLE sessions(id INTEGER PRIMARY KEY, parent_session_id INTEGER, body TEXT);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(databaseMB * 1000) +
               ") INSERT INTO sessions(parent_session_id, body) SELECT NULL, hex(randomblob(500)) FROM n;"},
          root);
  std::string text;
  // 60 repeats of a 65-byte sentence, about 3.9 KB of text for each small file.
  for (int i = 0; i < 60; ++i) text += "A line of notes that an agent kept about the user's work, number ";
  for (int i = 0; i < 1000; ++i) {
    write(hermes / "memories" / ("note-" + std::to_string(i) + ".md"), text + std::to_string(i) + "\n");
    write(hermes / "skills" / ("s" + std::to_string(i)) / "SKILL.md",
          "# skill " + std::to_string(i) + "\n" + text);
  }
  // The hand-run tree holds the same small files as plain copies (made untimed).
  fs::create_directories(hand);
  fs::copy(hermes / "memories", hand / "memories", fs::copy_options::recursive);
  fs::copy(hermes / "skills", hand / "skills", fs::copy_options::recursive);
  // Only the count of these entries is used. The pack call below gets the same name and home, not
  // this list.
  auto entries = Bring::plan("hermes", home);
  std::printf("plan: %zu files\n", entries.size());

  // Starts above any likely time, and min then keeps the fastest round, the one least disturbed by
  // other work on the machine.
  double bestHost = 1e9, bestHand = 1e9;
  for (int round = 0; round < rounds; ++round) {
    double byHand = seconds([&] {
      fs::remove(hand / "state.db");
      // zip updates an archive that already exists, so the last round's has to go for each round
      // to do the full work.
      fs::remove(root / "hand.zip");
      mustRun("/usr/bin/sqlite3", {"-readonly", (hermes / "state.db").string(), ".backup state.db"}, hand);
      // Runs after the backup, so that the archive takes in the fresh state.db beside the small
      // files.
      mustRun("/usr/bin/zip", {"-q", "-r", "-X", (root / "hand.zip").string(), "."}, hand);
    });
    double byHost = seconds(
        [&] { Bring::pack("hermes", home, root / "Inbox", root / "work", std::nullopt, Bring::runTool); });
    std::printf("round %d: host %.2f s, by hand %.2f s\n", round + 1, byHost, byHand);
    bestHost = std::min(bestHost, byHost);
    bestHand = std::min(bestHand, byHand);
  }
  // A ratio below 1 means the host was faster: 3 s against 4 s by hand prints 0.750.
  std::printf("bring pack: host %.2f s, by hand %.2f s, ratio %.3f (archive %.1f MB)\n", bestHost, bestHand,
              bestHost / bestHand, fs::file_size(root / "Inbox/Hermes on this Mac.zip") / 1e6);
  fs::remove_all(root);
  return 0;
}
