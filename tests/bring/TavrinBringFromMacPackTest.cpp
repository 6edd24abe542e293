/*
 * Packs small home folders into zip archives and checks the results, the tool calls and what
 * remains on disk. Calls made through the fixture's pack helper pass a recording runner, which
 * notes each tool call and then runs the real tool or fakes zip. A pack stages files under the
 * work folder, zips them there to a partial archive and delivers that to the Inbox. After
 * successes and failures alike, the tests check that the staging folder and partial archive are
 * gone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "bring/BringTestSupport.h"
#include "bring/TavrinBringFromMac.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
namespace Bring = TavrinBringFromMac;
using test::readFile;
using test::TempDir;
using test::writeFile;
using namespace test::bring;

constexpr int64_t GiB = 1024LL * 1024 * 1024;

struct Call {
  std::string path;
  std::vector<std::string> args;
  fs::path folder;
};

// The real tools, with every call recorded; `zipStatus` fakes a failing zip.
struct Recorder {
  std::vector<Call> calls;
  std::optional<int32_t> zipStatus;
  bool fakeZip = false;  // write a stand-in archive instead of running zip
  Bring::ToolRunner runner() {
    // The runner captures this, so the Recorder must outlive every copy of it. A call is recorded
    // before it is faked or run, so failing calls count too.
    return [this](const std::string& path, const std::vector<std::string>& args, const fs::path& folder) {
      calls.push_back({path, args, folder});
      if (path == "/usr/bin/zip" && (zipStatus || fakeZip)) {
        // The fourth argument is the archive path, after -q, -r and -X. The file is written even
        // when zip is to fail, so that the pack has a partial archive to clean up.
        writeFile(args.at(3), "partial archive");
        if (zipStatus) return Bring::ToolResult{*zipStatus, "zip I/O error: disk full"};
        return Bring::ToolResult{0, ""};
      }
      return Bring::runTool(path, args, folder);
    };
  }
};

struct Snapshot {
  std::string bytes;
  struct timespec mtime;
};

// Records content and modification time of regular files, keyed by path. The iterator does not
// enter linked directories, so a linked folder's files appear only under their real path.
std::map<fs::path, Snapshot> snapshot(const fs::path& dir) {
  std::map<fs::path, Snapshot> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    out[e.path()] = {readFile(e.path()), st.st_mtim};
  }
  return out;
}

class TavrinBringFromMacPack : public ::testing::Test {
 protected:
  // Must stay the first member: the paths below are built from it in declaration order.
  TempDir root;
  fs::path home = root / "home";
  fs::path inbox = root / "shared/Inbox";
  fs::path work = root / "support/bring-from-mac";
  Recorder tools;

  // Leaving free empty means the free space is unknown, and the pack then goes ahead without
  // refusing for lack of room.
  fs::path pack(const std::string& id, std::optional<int64_t> free = std::nullopt) {
    return Bring::pack(id, home, inbox, work, free, tools.runner());
  }
  bool nothingLeftInWork(const std::string& id) {
    return !fs::exists(work / id) && !fs::exists(work / ("." + id + ".zip.partial"));
  }
};

TEST_F(TavrinBringFromMacPack, ArchiveHoldsThePlanAtItsTopLevelAndSourcesStayUntouched) {
  smallHermes(home);
  writeFile(home / ".hermes/SOUL.md", "soul");
  // A link inside a packed folder that leads outside it. The exact file list below proves that the
  // key behind it is not followed into the archive.
  link(home / ".ssh", home / ".hermes/memories/ssh");
  writeFile(home / ".ssh/id_rsa", "PRIVATE KEY");
  auto before = snapshot(home);

  fs::path archive = pack("hermes");
  EXPECT_EQ(archive, inbox / "Hermes on this Mac.zip");
  auto names = zipListing(archive);
  // Entries ending in a slash are folders that zip adds while recursing. They are dropped, and the
  // rest is sorted so that the archive's order does not matter.
  std::vector<std::string> files;
  for (const auto& n : names)
    if (n.back() != '/') files.push_back(n);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files,
            (std::vector<std::string>{"SOUL.md", "memories/notes.md", "skills/x/SKILL.md", "state.db"}));
  EXPECT_EQ(zipMember(archive, "memories/notes.md"), "remember the milk\n");
  EXPECT_EQ(zipMember(archive, "skills/x/SKILL.md"), "# skill x\n");
  // The database copy is a working database.
  fs::path copy = root / "copy.db";
  writeFile(copy, zipMember(archive, "state.db"));
  EXPECT_EQ(Bring::hermesChats(copy), 2);

  // Equal counts show that no file was added beside the sources, such as a database journal; the
  // loop then compares each file's bytes and its time to the nanosecond.
  EXPECT_EQ(snapshot(home).size(), before.size());
  for (const auto& [path, snap] : snapshot(home)) {
    ASSERT_TRUE(before.count(path)) << path;
    EXPECT_EQ(snap.bytes, before[path].bytes) << path;
    EXPECT_EQ(snap.mtime.tv_sec, before[path].mtime.tv_sec) << path;
    EXPECT_EQ(snap.mtime.tv_nsec, before[path].mtime.tv_nsec) << path;
  }
  EXPECT_TRUE(nothingLeftInWork("hermes"));
  ASSERT_EQ(tools.calls.size(), 2u);
  EXPECT_EQ(tools.calls[0].args.at(0), "-readonly");
  EXPECT_EQ(tools.calls[1].path, "/usr/bin/zip");
  // Zipping "." with the staging folder as working directory puts the entries at the archive's top
  // level, without a leading folder name.
  EXPECT_EQ(tools.calls[1].args,
            (std::vector<std::string>{"-q", "-r", "-X", (work / ".hermes.zip.partial").string(), "."}));
  EXPECT_EQ(tools.calls[1].folder, work / "hermes");
}

TEST_F(TavrinBringFromMacPack, SpaceTestAgainstTwiceThePlanPlusTheReserve) {
  sparseFile(home / ".claude/projects/p/huge.jsonl", GiB);  // the whole plan: 1 GiB
  // The sparse file takes almost no disk, but a real zip would still read its full gibibyte in
  // each case that fits.
  tools.fakeZip = true;
  struct Case {
    std::optional<int64_t> free;
    // Twice the 1 GiB plan plus a 3 GiB reserve makes 5 GiB. With 4 GiB free, 1 GiB is missing;
    // one byte under 5 GiB, exactly 1 byte is missing; at 5 GiB the pack goes ahead.
    std::optional<int64_t> missing;
  } cases[] = {
      {4 * GiB, 1 * GiB},           {5 * GiB - 1, 1}, {5 * GiB, std::nullopt},
      {std::nullopt, std::nullopt}, {0, 5 * GiB},
  };
  for (const auto& c : cases) {
    tools.calls.clear();
    if (c.missing) {
      try {
        pack("claude-code", c.free);
        ADD_FAILURE() << "packed with " << c.free.value_or(-1);
      } catch (const Bring::PackError& e) {
        EXPECT_EQ(e.kind(), Bring::PackError::Kind::noRoom);
        EXPECT_EQ(e.missingBytes(), *c.missing);
      }
      // The refusal comes before any tool has run.
      EXPECT_TRUE(tools.calls.empty());
    } else {
      EXPECT_EQ(pack("claude-code", c.free), inbox / "Claude Code on this Mac.zip");
      // This plan has no database, so zip is the only call.
      EXPECT_EQ(tools.calls.size(), 1u);
    }
  }
  // The message uses decimal gigabytes: 1,073,741,824 bytes read as 1.07 GB.
  EXPECT_EQ(Bring::PackError::noRoom(GiB).plain(),
            "Your Mac needs about 1.07 GB more free space to bring this in.");
}

TEST_F(TavrinBringFromMacPack, BackupDestinationWithQuotesInItsPath) {
  EXPECT_EQ(Bring::backupCommand("/a/b c/state.db"), R"(.backup "/a/b c/state.db")");
  // Inside the double quotes a quote or backslash gains a backslash before it, while a single
  // quote stays as it is.
  EXPECT_EQ(Bring::backupCommand("/o'b/x\"y\\z.db"), R"(.backup "/o'b/x\"y\\z.db")");

  smallHermes(home);
  for (const char* folder : {"o'brien", "it''s \"quoted\" \\ here"}) {
    // The backup is written under the work folder, so moving that folder puts the awkward
    // characters into the sqlite3 command.
    work = root / folder / "bring-from-mac";
    fs::path archive = pack("hermes");
    fs::path copy = root / "copy.db";
    writeFile(copy, zipMember(archive, "state.db"));
    EXPECT_EQ(Bring::hermesChats(copy), 2) << folder;
    // Calls pile up over both rounds. The last two belong to this pack, sqlite3 first and then
    // zip.
    const auto& sqlite = tools.calls.at(tools.calls.size() - 2);
    EXPECT_EQ(sqlite.path, "/usr/bin/sqlite3");
    EXPECT_EQ(sqlite.args.size(), 3u);
    EXPECT_EQ(sqlite.args.at(2), Bring::backupCommand(work / "hermes/state.db"));
    EXPECT_TRUE(nothingLeftInWork("hermes"));
  }
}

TEST_F(TavrinBringFromMacPack, AnExistingArchiveIsReplaced) {
  smallHermes(home);
  // These bytes are not a zip archive, so a member can be read afterwards only if the file was
  // replaced and not added to.
  writeFile(inbox / "Hermes on this Mac.zip", "an old archive");
  fs::path archive = pack("hermes");
  EXPECT_EQ(zipMember(archive, "memories/notes.md"), "remember the milk\n");
  EXPECT_FALSE(fs::exists(inbox / ".Hermes on this Mac.zip.partial"));
}

TEST_F(TavrinBringFromMacPack, AnInboxOnAnotherVolumeGetsTheWholeArchive) {
  // A rename cannot cross file systems, so this case needs the archive's content to be copied.
  // /dev/shm is normally a separate in-memory one.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second volume";
  std::string tmpl = "/dev/shm/tavrin-inbox-XXXXXX";
  // mkdtemp fills in the name in place, so the cleanup object must be made after it to hold the
  // real path.
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{tmpl};
  inbox = fs::path(tmpl) / "Inbox";
  smallHermes(home);
  writeFile(inbox / "Hermes on this Mac.zip", "an old archive");
  fs::path archive = pack("hermes");
  EXPECT_EQ(zipMember(archive, "memories/notes.md"), "remember the milk\n");
  // The listing includes hidden files, so a partial copy left in the Inbox would fail this.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(inbox), {}), std::vector<fs::path>{archive});
  EXPECT_TRUE(nothingLeftInWork("hermes"));
}

TEST_F(TavrinBringFromMacPack, FailuresLeaveNothingBehind) {
  smallHermes(home);
  writeFile(work / "hermes/stale", "left by a crash");  // an old staging folder is replaced

  tools.zipStatus = 12;
  try {
    pack("hermes");
    ADD_FAILURE() << "a failed zip packed";
  } catch (const Bring::PackError& e) {
    EXPECT_EQ(e.kind(), Bring::PackError::Kind::failed);
    // The error text is the tool's name followed by its output, while plain gives the user a
    // general sentence.
    EXPECT_EQ(e.text(), "zip: zip I/O error: disk full");
    EXPECT_EQ(e.plain(), "Copying from your Mac didn't work. Try again.");
  }
  EXPECT_TRUE(nothingLeftInWork("hermes"));
  EXPECT_FALSE(fs::exists(inbox / "Hermes on this Mac.zip"));

  // Zip works again from here, so the next failure can come only from the damaged database.
  tools.zipStatus.reset();
  writeFile(home / ".hermes/state.db", std::string(8192, 'x'));  // corrupt
  try {
    pack("hermes");
    ADD_FAILURE() << "a corrupt database packed";
  } catch (const Bring::PackError& e) {
    EXPECT_EQ(e.kind(), Bring::PackError::Kind::failed);
    EXPECT_EQ(e.text().rfind("sqlite3 state.db: ", 0), 0u) << e.text();
    EXPECT_GT(e.text().size(), std::string("sqlite3 state.db: ").size());
  }
  EXPECT_TRUE(nothingLeftInWork("hermes"));
  EXPECT_EQ(readFile(home / ".hermes/state.db"), std::string(8192, 'x'));

  // A tool that cannot start.
  fs::remove(home / ".hermes/state.db");
  // Redirects zip alone to a path that does not exist. The memory and the skill still make a plan
  // after the database is removed, so the pack gets as far as zip.
  auto missingZip = [](const std::string& path, const std::vector<std::string>& args,
                       const fs::path& folder) {
    return Bring::runTool(path == "/usr/bin/zip" ? "/nonexistent/zip" : path, args, folder);
  };
  try {
    Bring::pack("hermes", home, inbox, work, std::nullopt, missingZip);
    ADD_FAILURE() << "packed without zip";
  } catch (const Bring::PackError& e) {
    EXPECT_EQ(e.kind(), Bring::PackError::Kind::failed);
    EXPECT_EQ(e.text().rfind("zip: ", 0), 0u);
  }
  EXPECT_TRUE(nothingLeftInWork("hermes"));

  // A folder that cannot be made: the file-system error itself.
  writeFile(root / "blocked", "a file where the inbox folder goes");
  // A regular file stands where the Inbox's parent should be, so the folder cannot be created.
  // This error reaches the caller as it is, not as a PackError, and the staging is still removed.
  EXPECT_THROW(Bring::pack("hermes", home, root / "blocked/Inbox", work, std::nullopt, tools.runner()),
               fs::filesystem_error);
  EXPECT_TRUE(nothingLeftInWork("hermes"));
}

TEST_F(TavrinBringFromMacPack, AnEmptyPlanIsNothing) {
  // A folder without files does not count as something to bring.
  fs::create_directories(home / ".hermes/memories");
  try {
    pack("hermes");
    ADD_FAILURE();
  } catch (const Bring::PackError& e) {
    EXPECT_EQ(e.kind(), Bring::PackError::Kind::nothing);
    EXPECT_EQ(e.plain(), "There was nothing to bring from this Mac.");
  }
  EXPECT_TRUE(tools.calls.empty());
  // The empty plan is noticed before the Inbox is created, so the attempt leaves no folder there.
  EXPECT_FALSE(fs::exists(inbox));
}

}  // namespace
}  // namespace tavrin
