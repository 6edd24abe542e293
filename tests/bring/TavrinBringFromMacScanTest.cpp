/*
 * Checks which files of the two agents' folders are chosen for a bring and what is reported about
 * them. Most tests build a small home folder on disk, ask for the plan and compare it as an
 * ordered list, so both the selection and its order are fixed here. The trees mix wanted files
 * with near misses: secret names, hidden or oversized files, wrong depths, and links leading
 * elsewhere. The later tests cover the walk and the chat count below the plan, and the scan
 * summary built on top of it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "bring/BringTestSupport.h"
#include "bring/TavrinBringFromMac.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
namespace Bring = TavrinBringFromMac;
using test::TempDir;
using test::writeFile;
using namespace test::bring;

// Reduces a plan to relative path and database flag, so that one comparison covers content and
// order.
std::vector<std::pair<std::string, bool>> rels(const std::vector<Bring::Entry>& plan) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& e : plan) out.emplace_back(e.rel, e.sqlite);
  return out;
}

// Two MiB, large enough to be left out as a memory, rule or skill; a chat of the same size is
// still brought.
const std::string kMiB2(2 * 1048576, 'x');

// Some words count anywhere in the name, so "author.md" is secret because it contains "auth". Key
// and certificate endings count only as the last extension: "tls.KEY" is secret, while "keys.md",
// "monkey.txt" and "server.pem.txt" are not.
TEST(TavrinBringFromMacScan, SecretNamesAnyCaseAnywhere) {
  struct Case {
    const char* name;
    bool secret;
  } cases[] = {
      {"auth.json", true},  {"my-token.txt", true},   {"server.pem", true},  {"id_rsa", true},
      {"id_rsa.pub", true}, {"ID_ED25519", true},     {"author.md", true},   {"Credentials.md", true},
      {"PASSWORD", true},   {"top-Secret.txt", true}, {"cert.P12", true},    {"tls.KEY", true},
      {"notes.md", false},  {"pem.md", false},        {"keys.md", false},    {"server.pem.txt", false},
      {"SKILL.md", false},  {"jobs.json", false},     {"monkey.txt", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Bring::looksSecret(c.name), c.secret) << c.name;
}

// The result is the size, so an empty file gives 0, which must stay distinct from the absent value
// given for anything that is not a regular file.
TEST(TavrinBringFromMacScan, IsFileOnlyForRegularFilesNotLinks) {
  TempDir d;
  writeFile(d / "f", "abc");
  writeFile(d / "empty", "");
  fs::create_directory(d / "dir");
  fs::create_symlink(d / "f", d / "link");
  EXPECT_EQ(Bring::isFile(d / "f"), 3);
  EXPECT_EQ(Bring::isFile(d / "empty"), 0);
  EXPECT_EQ(Bring::isFile(d / "dir"), std::nullopt);
  // The link points at a regular file, so this fails if the check follows links.
  EXPECT_EQ(Bring::isFile(d / "link"), std::nullopt);
  EXPECT_EQ(Bring::isFile(d / "missing"), std::nullopt);
  EXPECT_EQ(Bring::isFile("/dev/null"), std::nullopt);
}

TEST(TavrinBringFromMacScan, SourceTexts) {
  EXPECT_EQ(Bring::folder("hermes", "/h"), fs::path("/h/.hermes"));
  EXPECT_EQ(Bring::folder("claude-code", "/h"), fs::path("/h/.claude"));
  EXPECT_EQ(Bring::label("hermes"), "Hermes");
  EXPECT_EQ(Bring::label("claude-code"), "Claude Code");
  EXPECT_EQ(Bring::zipName("hermes"), "Hermes on this Mac.zip");
  EXPECT_EQ(Bring::zipName("claude-code"), "Claude Code on this Mac.zip");
}

TEST(TavrinBringFromMacScan, ClaudeCodePlanRulesProjectsDepthsSecretsAndLinks) {
  TempDir home;
  fs::path c = home / ".claude";
  // The user's keys, which links below point at.
  writeFile(home / ".ssh/id_rsa", "PRIVATE");
  // This name and extension would be accepted in a rules folder, so only the link to it can be
  // what keeps it out. The same holds for x.jsonl among the chats.
  writeFile(home / ".ssh/keys.md", "ssh notes");
  writeFile(home / ".ssh/x.jsonl", "{}");

  writeFile(c / "CLAUDE.md", "top");
  writeFile(c / "rules/a.md", "a");
  writeFile(c / "rules/b.MD", "b");
  writeFile(c / "rules/c.txt", "c");
  writeFile(c / "rules/sub/d.md", "d");
  writeFile(c / "rules/big.md", kMiB2);
  writeFile(c / "rules/author.md", "secret by name");
  writeFile(c / "rules/.hidden.md", "hidden");
  writeFile(c / "rules/.git/e.md", "inside a hidden folder");
  writeFile(c / "rules/node_modules/r.md", "skipped folder");
  writeFile(c / "rules/build/r.md", "skipped folder");
  link(home / ".ssh", c / "rules/linked");
  link(home / ".ssh/keys.md", c / "rules/keys.md");
  writeFile(c / "projects/p/chat1.jsonl", "1");
  writeFile(c / "projects/p/chat2.jsonl", "2");
  // Chats need the extension in lower case, unlike the Markdown files, where b.MD and NOTES.MD are
  // accepted.
  writeFile(c / "projects/p/chat3.JSONL", "upper-case extension");
  // Chats are not held to the size limit that drops big.md from the rules and the memory folder.
  writeFile(c / "projects/p/big.jsonl", kMiB2);
  writeFile(c / "projects/p/api-token.jsonl", "secret by name");
  writeFile(c / "projects/p/.h.jsonl", "hidden");
  writeFile(c / "projects/p/memory/NOTES.MD", "memory");
  writeFile(c / "projects/p/memory/big.md", kMiB2);
  // Memory files count only directly inside a project's memory folder.
  writeFile(c / "projects/p/memory/deep/z.md", "too deep");
  writeFile(c / "projects/p/other/z.md", "not a memory folder");
  writeFile(c / "projects/p/sub/y.jsonl", "four pieces, not memory");
  // A chat has to lie inside a project folder, not next to them.
  writeFile(c / "projects/top.jsonl", "too shallow");
  writeFile(c / "projects/q/c.jsonl", "3");
  link(home / ".ssh", c / "projects/r");
  link(home / ".ssh/x.jsonl", c / "projects/p/linked.jsonl");
  writeFile(c / "settings.json", "not part of the plan");

  auto plan = Bring::plan("claude-code", home.path());
  // The order matters too: the top file, then the rules, then the projects, each group sorted by
  // path.
  std::vector<std::pair<std::string, bool>> expected = {
      {"CLAUDE.md", false},
      {"rules/a.md", false},
      {"rules/b.MD", false},
      {"rules/sub/d.md", false},
      {"projects/p/big.jsonl", false},
      {"projects/p/chat1.jsonl", false},
      {"projects/p/chat2.jsonl", false},
      {"projects/p/memory/NOTES.MD", false},
      {"projects/q/c.jsonl", false},
  };
  EXPECT_EQ(rels(plan), expected);
  // The source has to be the file under the agent folder itself, and the size has to match what is
  // on disk.
  for (const auto& e : plan) {
    EXPECT_EQ(e.source, c / e.rel);
    EXPECT_EQ(e.size, static_cast<int64_t>(fs::file_size(e.source))) << e.rel;
  }
}

TEST(TavrinBringFromMacScan, HermesPlanOrderCapsSkillsAndLinks) {
  TempDir home;
  fs::path h = home / ".hermes";
  writeFile(home / ".ssh/id_ed25519", "PRIVATE");
  writeFile(home / ".ssh/config.md", "ssh config");

  // The text is no real database; the plan still lists the file and sets its database flag without
  // needing valid content.
  writeFile(h / "state.db", "db");
  writeFile(h / "memory_store.db", "db");
  writeFile(h / "SOUL.md", "soul");
  writeFile(h / "cron/jobs.json", "[]");
  writeFile(h / "config.yaml", "not in the plan");
  writeFile(h / ".env", "API_KEY=1");
  writeFile(h / "memories/notes.md", "n");
  // Memories are taken with any extension and at any depth shown here, while skills are limited to
  // certain extensions.
  writeFile(h / "memories/sub/list.bin", "any extension");
  writeFile(h / "memories/huge.md", kMiB2);
  writeFile(h / "memories/github-token.md", "secret");
  writeFile(h / "memories/.DS_Store", "hidden");
  link(home / ".ssh", h / "memories/ssh");
  link(home / ".ssh/config.md", h / "memories/config.md");
  writeFile(h / "skills/x/SKILL.md", "s");
  // Skill extensions are compared without regard to case.
  writeFile(h / "skills/x/run.PY", "print()");
  writeFile(h / "skills/x/data.csv", "not a skill extension");
  writeFile(h / "skills/x/big.txt", kMiB2);
  writeFile(h / "skills/x/password.txt", "secret");
  writeFile(h / "skills/x/node_modules/y/SKILL.md", "skipped");
  writeFile(h / "skills/x/venv/a.py", "skipped");
  writeFile(h / "skills/x/__pycache__/a.py", "skipped");
  writeFile(h / "skills/y/SKILL.md", "s");

  // Named files come first in a fixed order, which is not alphabetical, then the memories, then
  // the skills.
  std::vector<std::pair<std::string, bool>> expected = {
      {"state.db", true},           {"memory_store.db", true},    {"SOUL.md", false},
      {"cron/jobs.json", false},    {"memories/notes.md", false}, {"memories/sub/list.bin", false},
      {"skills/x/SKILL.md", false}, {"skills/x/run.PY", false},   {"skills/y/SKILL.md", false},
  };
  EXPECT_EQ(rels(Bring::plan("hermes", home.path())), expected);
}

// Here the agent folder is real and the items in it are links. A linked named file or projects
// folder is dropped even though its target is a perfectly ordinary one.
TEST(TavrinBringFromMacScan, LinksInPlaceOfNamedFilesAndFoldersAreLeftOut) {
  TempDir home, elsewhere;
  writeFile(elsewhere / "CLAUDE.md", "someone else's");
  writeFile(elsewhere / "state.db", "db");
  writeFile(elsewhere / "cron/jobs.json", "[]");
  writeFile(elsewhere / "projects/p/a.jsonl", "{}");

  link(elsewhere / "CLAUDE.md", home / ".claude/CLAUDE.md");
  link(elsewhere / "projects", home / ".claude/projects");
  // A real file next to the links shows that the rest of the plan still goes through.
  writeFile(home / ".claude/rules/r.md", "kept");
  EXPECT_EQ(rels(Bring::plan("claude-code", home.path())),
            (std::vector<std::pair<std::string, bool>>{{"rules/r.md", false}}));

  link(elsewhere / "state.db", home / ".hermes/state.db");
  writeFile(home / ".hermes/SOUL.md", "kept");
  EXPECT_EQ(rels(Bring::plan("hermes", home.path())),
            (std::vector<std::pair<std::string, bool>>{{"SOUL.md", false}}));
}

// The agent folder itself may be a link, and so may the Hermes cron folder. Other links below them
// are not followed, whether they stand for a file or for a whole folder such as rules or skills.
TEST(TavrinBringFromMacScan, LinkedAgentFoldersAreBroughtButNoLinkInsideThem) {
  TempDir home, dotfiles, outside;
  writeFile(outside / "notes.md", "not the agent's");
  writeFile(outside / "x.jsonl", "{}");
  writeFile(outside / "r.md", "not the agent's");
  // Agent folders kept in a dotfiles folder and linked into the home folder, Hermes's
  // through a chain of two links and with its cron folder linked on its own.
  fs::path c = dotfiles / "claude", h = dotfiles / "hermes";
  writeFile(c / "CLAUDE.md", "top");
  writeFile(c / "projects/p/a.jsonl", "{}");
  link(outside / "x.jsonl", c / "projects/p/out.jsonl");
  link(outside.path(), c / "rules");
  link(c, home / ".claude");
  writeFile(h / "memories/m.md", "m");
  writeFile(dotfiles / "hermes-cron/jobs.json", "[]");
  link(dotfiles / "hermes-cron", h / "cron");
  link(outside / "notes.md", h / "memories/out.md");
  link(outside.path(), h / "skills");
  // Makes the home link lead through a second link, so resolving one step would not reach the
  // folder.
  link(h, dotfiles / "current-hermes");
  link(dotfiles / "current-hermes", home / ".hermes");

  // Sources are reported with their links resolved, so the expected paths have to start from the
  // resolved temporary folder.
  const fs::path real = fs::canonical(dotfiles.path());
  struct Case {
    std::string id;
    std::vector<std::pair<std::string, fs::path>> expected;  // rel, source
  };
  // The relative path keeps the agent's own layout even where the source lies elsewhere:
  // cron/jobs.json comes from hermes-cron/jobs.json.
  const std::vector<Case> cases = {
      {"claude-code",
       {{"CLAUDE.md", real / "claude/CLAUDE.md"},
        {"projects/p/a.jsonl", real / "claude/projects/p/a.jsonl"}}},
      {"hermes",
       {{"cron/jobs.json", real / "hermes-cron/jobs.json"},
        {"memories/m.md", real / "hermes/memories/m.md"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    std::vector<std::pair<std::string, fs::path>> got;
    for (const auto& e : Bring::plan(k.id, home.path())) got.emplace_back(e.rel, e.source);
    EXPECT_EQ(got, k.expected);
  }
  // The counter has no answer, yet both agents are found: Hermes through its one memory, Claude
  // Code through its one chat file, which needs no database.
  auto found =
      Bring::scan(home.path(), [](const fs::path&) -> std::optional<int64_t> { return std::nullopt; });
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].memories, 1);
  EXPECT_EQ(found[1].chats, 1);
}

TEST(TavrinBringFromMacScan, LinksThatLeadToNoFolderOfTheUserBringNothing) {
  TempDir home, elsewhere;
  writeFile(elsewhere / "file", "a file, not a folder");
  writeFile(elsewhere / "claude/CLAUDE.md", "top");
  writeFile(elsewhere / "cron/jobs.json", "[]");
  writeFile(home / ".hermes/SOUL.md", "kept");
  link(elsewhere / "file", home / ".claude");
  EXPECT_TRUE(Bring::plan("claude-code", home.path()).empty()) << "a link to a file";
  // Removes the link only; its target stays in place.
  fs::remove(home / ".claude");
  link(elsewhere / "missing", home / ".claude");
  EXPECT_TRUE(Bring::plan("claude-code", home.path()).empty()) << "a dangling link";
  // The two cases above have already run for every user; the skip covers only what follows.
  if (::geteuid() != 0) GTEST_SKIP() << "folders of another user need root to make";

  // Folders of another user (nobody's), linked in place of the agent's and of cron.
  ASSERT_EQ(::chown((elsewhere / "claude").c_str(), 65534, 65534), 0);
  // Only the folder changes owner, not the file inside, so it is the folder's owner that rules it
  // out.
  ASSERT_EQ(::chown((elsewhere / "cron").c_str(), 65534, 65534), 0);
  fs::remove(home / ".claude");
  link(elsewhere / "claude", home / ".claude");
  link(elsewhere / "cron", home / ".hermes/cron");
  EXPECT_TRUE(Bring::plan("claude-code", home.path()).empty());
  // The foreign cron folder is left out on its own, and the rest of the Hermes plan remains.
  EXPECT_EQ(rels(Bring::plan("hermes", home.path())),
            (std::vector<std::pair<std::string, bool>>{{"SOUL.md", false}}));
}

TEST(TavrinBringFromMacScan, FilesWalkSortsAndNeedsAFolder) {
  TempDir d;
  writeFile(d / "root/b/z.txt", "z");
  writeFile(d / "root/a.txt", "a");
  writeFile(d / "root/b/a.txt", "ba");
  // Paths are relative to the second argument, not to the folder walked, which is why each one
  // starts with "root/".
  auto list = Bring::files(d / "root", d.path());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].rel, "root/a.txt");
  EXPECT_EQ(list[1].rel, "root/b/a.txt");
  EXPECT_EQ(list[2].rel, "root/b/z.txt");
  EXPECT_EQ(list[1].size, 2);
  EXPECT_TRUE(Bring::files(d / "missing", d.path()).empty());
  // A plain file as the starting point gives an empty list, not a list of that one file.
  EXPECT_TRUE(Bring::files(d / "root/a.txt", d.path()).empty());
  // Files outside the root are not listed.
  EXPECT_TRUE(Bring::files(d / "root", d / "elsewhere").empty());
}

TEST(TavrinBringFromMacScan, HermesChatsCountsTopLevelSessionsOnly) {
  TempDir d;
  // Three rows have no parent and two point at session 1, so the count is 3 and not 5.
  hermesState(d / "state.db", 3, 2);
  EXPECT_EQ(Bring::hermesChats(d / "state.db"), 3);
  hermesState(d / "none.db", 0, 0);
  // An existing but empty table counts as 0, while a database without that table gives no value at
  // all.
  EXPECT_EQ(Bring::hermesChats(d / "none.db"), 0);
  sqlite(d / "other.db", "CREATE TABLE t(x);");
  EXPECT_EQ(Bring::hermesChats(d / "other.db"), std::nullopt);
  // Eight KiB of one letter has no SQLite header, so it cannot be opened as a database.
  writeFile(d / "corrupt.db", std::string(8192, 'g'));
  EXPECT_EQ(Bring::hermesChats(d / "corrupt.db"), std::nullopt);
  EXPECT_EQ(Bring::hermesChats(d / "missing.db"), std::nullopt);
  EXPECT_FALSE(fs::exists(d / "missing.db"));  // read-only: nothing is created
}

TEST(TavrinBringFromMacScan, HermesChatsOfALockedDatabaseIsAbsent) {
  TempDir d;
  hermesState(d / "state.db", 3, 0);
  // Hold the write locks a writer in the middle of a commit holds.
  int fd = ::open((d / "state.db").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0x40000000;  // the pending byte, the reserved byte and the shared range
  // One pending byte, one reserved byte and 510 shared bytes make 512. The range may lie far
  // beyond the end of the file, since record locks do not need the bytes to exist.
  lock.l_len = 512;
  // Record locks belong to a process, so this one holds off only readers in another process.
  // Closing the descriptor releases it, after which the same count succeeds.
  ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
  EXPECT_EQ(Bring::hermesChats(d / "state.db"), std::nullopt);
  ::close(fd);
  EXPECT_EQ(Bring::hermesChats(d / "state.db"), 3);
}

TEST(TavrinBringFromMacScan, ScanReportsWhatTheGuestShows) {
  TempDir home;
  // Stands for a counter without an answer, so nothing in these scans depends on reading a
  // database.
  auto noChats = [](const fs::path&) -> std::optional<int64_t> { return std::nullopt; };
  EXPECT_TRUE(Bring::scan(home.path(), noChats).empty());

  // Only SOUL.md and cron/jobs.json: a plan, but nothing worth reporting.
  writeFile(home / ".hermes/SOUL.md", "soul");
  writeFile(home / ".hermes/cron/jobs.json", "[]");
  EXPECT_FALSE(Bring::plan("hermes", home.path()).empty());
  EXPECT_TRUE(Bring::scan(home.path(), noChats).empty());

  writeFile(home / ".claude/projects/p/a.jsonl", "12345");
  writeFile(home / ".claude/projects/p/b.jsonl", "1");
  writeFile(home / ".claude/projects/q/c.jsonl", "1");
  writeFile(home / ".claude/projects/q/memory/m.md", "1");
  writeFile(home / ".claude/rules/r.md", "1");
  auto found = Bring::scan(home.path(), noChats);
  ASSERT_EQ(found.size(), 1u);
  // The five files hold 5 + 1 + 1 + 1 + 1 = 9 bytes. Three are chats, p and q are the two
  // projects, and the rule counts as a memory along with m.md.
  EXPECT_EQ(
      found[0].json().dump(),
      R"({"bytes":9,"chats":3,"id":"claude-code","label":"Claude Code","memories":2,"projects":2,"skills":0})");

  // Hermes comes first; the chat counter gets its state database.
  hermesState(home / ".hermes/state.db", 1, 0);
  writeFile(home / ".hermes/skills/a/SKILL.md", "s");
  writeFile(home / ".hermes/skills/a/notes.md", "not counted as a skill");
  writeFile(home / ".hermes/memories/x.md", "m");
  fs::path asked;
  // The database holds one session but the counter says 7, so a 7 in the result shows that the
  // figure comes from the counter.
  found = Bring::scan(home.path(), [&](const fs::path& db) -> std::optional<int64_t> {
    asked = db;
    return 7;
  });
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(asked, home / ".hermes/state.db");
  EXPECT_EQ(found[0].id, "hermes");
  EXPECT_EQ(found[0].label, "Hermes");
  EXPECT_EQ(found[0].chats, 7);
  // Only SKILL.md makes a skill; the notes beside it are planned but not counted.
  EXPECT_EQ(found[0].skills, 1);
  EXPECT_EQ(found[0].memories, 1);
  EXPECT_EQ(found[0].projects, 0);
  // The reported size covers the whole plan, including files that appear in none of the counts,
  // such as SOUL.md.
  int64_t bytes = 0;
  for (const auto& e : Bring::plan("hermes", home.path())) bytes += e.size;
  EXPECT_EQ(found[0].bytes, bytes);

  // Chats alone are enough to report Hermes, with the real counter too.
  TempDir home2;
  // Two top-level sessions and five sub-sessions must be reported as 2 chats, with no memory or
  // skill present.
  hermesState(home2 / ".hermes/state.db", 2, 5);
  found = Bring::scan(home2.path(), Bring::hermesChats);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].chats, 2);
}

}  // namespace
}  // namespace tavrin
