#pragma once
// Small home folders with agent data, built on disk for the bring tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/foundation/Process.h"
#include "support/TestEnv.h"

namespace tavrin::test::bring {

namespace fs = std::filesystem;

inline void sparseFile(const fs::path& p, off_t size) {
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

inline void link(const fs::path& target, const fs::path& at) {
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
}

// Runs SQL on a new or existing database through the sqlite3 tool.
inline void sqlite(const fs::path& db, const std::string& sql) {
  fs::create_directories(db.parent_path());
  auto r = Process::run("/usr/bin/sqlite3", {db.string(), sql}, db.parent_path());
  ASSERT_EQ(r.status, 0) << r.text;
}

// A Hermes state database with `top` top-level sessions and `children` sub-sessions.
inline void hermesState(const fs::path& db, int top, int children) {
  std::string sql = "CREATE TABLE sessions(id INTEGER PRIMARY KEY, parent_session_id INTEGER, title TEXT);";
  for (int i = 1; i <= top; ++i)
    sql += "INSERT INTO sessions VALUES(" + std::to_string(i) + ", NULL, 'chat');";
  for (int i = 0; i < children; ++i)
    sql += "INSERT INTO sessions(parent_session_id, title) VALUES(1, 'sub');";
  sqlite(db, sql);
}

// A Hermes folder with one database, one memory and one skill.
inline void smallHermes(const fs::path& home) {
  hermesState(home / ".hermes/state.db", 2, 1);
  writeFile(home / ".hermes/memories/notes.md", "remember the milk\n");
  writeFile(home / ".hermes/skills/x/SKILL.md", "# skill x\n");
}

// A Claude Code folder with two chats in one project.
inline void smallClaude(const fs::path& home) {
  writeFile(home / ".claude/CLAUDE.md", "be brief\n");
  writeFile(home / ".claude/projects/p/a.jsonl", "{\"a\":1}\n");
  writeFile(home / ".claude/projects/p/b.jsonl", "{\"b\":2}\n");
}

// Names listed in a zip archive, in the archive's order.
inline std::vector<std::string> zipListing(const fs::path& zip) {
  auto r = Process::output("/usr/bin/unzip", {"-Z1", zip.string()});
  std::vector<std::string> names;
  if (!r || r->status != 0) return names;
  size_t start = 0;
  while (start < r->text.size()) {
    size_t nl = r->text.find('\n', start);
    if (nl == std::string::npos) nl = r->text.size();
    if (nl > start) names.push_back(r->text.substr(start, nl - start));
    start = nl + 1;
  }
  return names;
}

inline std::string zipMember(const fs::path& zip, const std::string& name) {
  auto r = Process::output("/usr/bin/unzip", {"-p", zip.string(), name});
  return r && r->status == 0 ? r->text : "<missing>";
}

}  // namespace tavrin::test::bring
