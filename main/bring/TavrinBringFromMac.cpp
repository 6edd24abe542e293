#include "bring/TavrinBringFromMac.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "base/ByteCount.h"
#include "base/UniqueFd.h"
#include "platform/foundation/Process.h"

namespace tavrin::TavrinBringFromMac {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The text after the last "." of the last path component, as the file system names it.
std::string extension(const std::string& rel) {
  std::string name = fs::path(rel).filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

std::string lastComponent(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The folder to read for p: p itself when it is a folder; where it leads when it is a
// link (as dotfile managers make) to a folder of this user's; absent otherwise.
std::optional<fs::path> userFolder(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return p;
  if (!S_ISLNK(st.st_mode)) return std::nullopt;
  std::error_code ec;
  fs::path target = fs::canonical(p, ec);
  if (ec || ::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::nullopt;
  return target;
}

std::string standardized(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Descends through directory descriptors opened with O_NOFOLLOW, so a folder swapped
// for a link during the walk is not entered either.
void walk(UniqueFd dirFd, const std::string& path, const std::string& prefix, std::vector<WalkedFile>& out) {
  DIR* d = ::fdopendir(dirFd.get());
  if (!d) return;
  (void)dirFd.release();  // the stream owns it now
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;  // hidden, and "." and ".."
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string child = path + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      if (skippedDirs().count(name)) continue;
      UniqueFd fd(::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd) walk(std::move(fd), child, prefix, out);
    } else if (S_ISREG(st.st_mode)) {
      if (!startsWith(child, prefix)) continue;
      out.push_back({child.substr(prefix.size()), fs::path(child), st.st_size > 0 ? int64_t(st.st_size) : 0});
    }
  }
  ::closedir(d);
}

bool cappedMarkdown(const WalkedFile& f) {
  return lower(extension(f.rel)) == "md" && f.size <= maxSkillFile;
}

Entry entry(const WalkedFile& f, bool sqlite = false) {
  return Entry{f.rel, f.url, sqlite, f.size};
}

void addIfFile(std::vector<Entry>& out, const fs::path& folder, const std::string& rel, bool sqlite = false) {
  if (auto size = isFile(folder / rel)) out.push_back(Entry{rel, folder / rel, sqlite, *size});
}

}  // namespace

const std::set<std::string>& skillExtensions() {
  static const std::set<std::string> s = {"md",  "txt", "py",   "sh",  "js",  "mjs",
                                          "cjs", "ts",  "yaml", "yml", "toml"};
  return s;
}

const std::set<std::string>& skippedDirs() {
  static const std::set<std::string> s = {"node_modules", "venv",  "__pycache__",
                                          "dist",         "build", "site-packages"};
  return s;
}

nlohmann::json Found::json() const {
  return {{"id", id},         {"label", label},       {"chats", chats},
          {"skills", skills}, {"memories", memories}, {"projects", projects},
          {"bytes", bytes}};
}

fs::path folder(const std::string& id, const fs::path& home) {
  return home / (id == "hermes" ? ".hermes" : ".claude");
}
std::string label(const std::string& id) {
  return id == "hermes" ? "Hermes" : "Claude Code";
}
std::string zipName(const std::string& id) {
  return id == "hermes" ? "Hermes on this Mac.zip" : "Claude Code on this Mac.zip";
}

// The pattern (credential|secret|token|password|auth|\.pem$|\.key$|\.p12$|id_rsa|id_ed25519),
// case-insensitive, searched anywhere in the name: literal alternatives, so plain searches.
bool looksSecret(const std::string& name) {
  static const char* const anywhere[] = {"credential", "secret", "token",     "password",
                                         "auth",       "id_rsa", "id_ed25519"};
  static const char* const atEnd[] = {".pem", ".key", ".p12"};
  std::string folded = lower(name);
  for (const char* word : anywhere)
    if (folded.find(word) != std::string::npos) return true;
  for (const char* suffix : atEnd)
    if (endsWith(folded, suffix)) return true;
  return false;
}

std::optional<int64_t> isFile(const fs::path& url) {
  struct stat st {};
  if (::lstat(url.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_size > 0 ? int64_t(st.st_size) : 0;
}

std::vector<WalkedFile> files(const fs::path& under, const fs::path& root) {
  std::vector<WalkedFile> out;
  std::string prefix = standardized(root);
  if (prefix.empty() || prefix.back() != '/') prefix += "/";
  UniqueFd fd(::open(under.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return out;
  walk(std::move(fd), standardized(under), prefix, out);
  std::sort(out.begin(), out.end(), [](const WalkedFile& a, const WalkedFile& b) { return a.rel < b.rel; });
  return out;
}

std::vector<Entry> skillFiles(const fs::path& dir, const fs::path& root) {
  std::vector<Entry> out;
  for (const auto& f : files(dir, root)) {
    if (f.size > maxSkillFile) continue;
    if (!skillExtensions().count(lower(extension(f.rel)))) continue;
    if (looksSecret(lastComponent(f.rel))) continue;
    out.push_back(entry(f));
  }
  return out;
}

std::vector<Entry> plan(const std::string& id, const fs::path& home) {
  std::vector<Entry> out;
  // Below the source folder (and its cron folder) no link is followed.
  auto source = userFolder(folder(id, home));
  if (!source) return out;
  const fs::path& f = *source;
  if (id == "claude-code") {
    addIfFile(out, f, "CLAUDE.md");
    for (const auto& w : files(f / "rules", f))
      if (cappedMarkdown(w)) out.push_back(entry(w));
    for (const auto& w : files(f / "projects", f)) {
      std::vector<std::string> pieces;
      for (size_t start = 0; start <= w.rel.size();) {
        size_t slash = w.rel.find('/', start);
        if (slash == std::string::npos) slash = w.rel.size();
        if (slash > start) pieces.push_back(w.rel.substr(start, slash - start));
        start = slash + 1;
      }
      if (pieces.size() == 3 && extension(w.rel) == "jsonl") out.push_back(entry(w));
      if (pieces.size() == 4 && pieces[2] == "memory" && cappedMarkdown(w)) out.push_back(entry(w));
    }
  } else if (id == "hermes") {
    addIfFile(out, f, "state.db", true);
    addIfFile(out, f, "memory_store.db", true);
    addIfFile(out, f, "SOUL.md");
    if (auto cron = userFolder(f / "cron"))
      if (auto size = isFile(*cron / "jobs.json"))
        out.push_back(Entry{"cron/jobs.json", *cron / "jobs.json", false, *size});
    for (const auto& w : files(f / "memories", f))
      if (w.size <= maxSkillFile && !looksSecret(lastComponent(w.rel))) out.push_back(entry(w));
    for (auto& e : skillFiles(f / "skills", f)) out.push_back(std::move(e));
  }
  std::erase_if(out, [](const Entry& e) { return looksSecret(lastComponent(e.rel)); });
  return out;
}

std::optional<int64_t> hermesChats(const fs::path& database) {
  auto result = Process::output(
      "/usr/bin/sqlite3",
      {"-readonly", database.string(), "SELECT count(*) FROM sessions WHERE parent_session_id IS NULL"});
  if (!result || result->status != 0) return std::nullopt;
  std::string text = result->text;
  const char* ws = " \t\n\r\v\f";
  auto first = text.find_first_not_of(ws);
  if (first == std::string::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(ws) - first + 1);
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (*begin == '+') {
    ++begin;
    if (begin == end || *begin == '-') return std::nullopt;
  }
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(begin, end, n);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

std::vector<Found> scan(const fs::path& home, const ChatCount& chatCount) {
  std::vector<Found> found;
  for (const auto& id : sources) {
    auto p = plan(id, home);
    if (p.empty()) continue;
    Found f;
    f.id = id;
    f.label = label(id);
    for (const auto& e : p) f.bytes += e.size;
    if (id == "hermes") {
      for (const auto& e : p) {
        if (e.rel != "state.db") continue;
        f.chats = chatCount(e.source).value_or(0);
        break;
      }
      for (const auto& e : p) {
        if (startsWith(e.rel, "skills/") && lastComponent(e.rel) == "SKILL.md") ++f.skills;
        if (startsWith(e.rel, "memories/")) ++f.memories;
      }
      if (f.chats < 1 && f.skills < 1 && f.memories < 1) continue;
    } else {
      std::set<std::string> projects;
      for (const auto& e : p) {
        if (startsWith(e.rel, "projects/") && endsWith(e.rel, ".jsonl")) {
          ++f.chats;
          std::string rest = e.rel.substr(9);
          projects.insert(rest.substr(0, rest.find('/')));
        }
        if (e.rel == "CLAUDE.md" || startsWith(e.rel, "rules/") ||
            e.rel.find("/memory/") != std::string::npos)
          ++f.memories;
      }
      f.projects = static_cast<int64_t>(projects.size());
      if (f.chats < 1 && f.memories < 1) continue;
    }
    found.push_back(f);
  }
  return found;
}

// Packing.

PackError PackError::noRoom(int64_t missing) {
  return PackError(Kind::noRoom, missing,
                   "not enough free space: " + std::to_string(missing) + " bytes missing");
}
PackError PackError::failed(const std::string& text) {
  return PackError(Kind::failed, 0, text);
}
PackError PackError::nothing() {
  return PackError(Kind::nothing, 0, "nothing to bring");
}

std::string PackError::plain() const {
  switch (kind_) {
    case Kind::noRoom:
      return "Your Mac needs about " + ByteCount::fileStyle(missing_) + " more free space to bring this in.";
    case Kind::failed:
      return "Copying from your Mac didn't work. Try again.";
    case Kind::nothing:
      break;
  }
  return "There was nothing to bring from this Mac.";
}

ToolResult runTool(const std::string& path, const std::vector<std::string>& args, const fs::path& folder) {
  auto r = Process::run(path, args, folder);
  return {r.status, r.text};
}

std::string backupCommand(const fs::path& dest) {
  // sqlite3 ends a single-quoted argument at the next apostrophe whatever follows, so
  // a doubled apostrophe would split the path; inside double quotes it honours
  // backslash escapes.
  std::string quoted;
  for (char c : dest.string()) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return ".backup \"" + quoted + "\"";
}

fs::path pack(const std::string& id, const fs::path& home, const fs::path& inbox, const fs::path& work,
              std::optional<int64_t> freeBytes, const ToolRunner& run) {
  auto entries = plan(id, home);
  if (entries.empty()) throw PackError::nothing();
  int64_t total = 0;
  for (const auto& e : entries) total += e.size;
  int64_t need = 2 * total + reserveBytes;
  if (freeBytes && *freeBytes < need) throw PackError::noRoom(need - *freeBytes);

  const fs::path staging = work / id;
  const fs::path partial = work / ("." + id + ".zip.partial");
  const fs::path final = inbox / zipName(id);
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  fs::create_directories(staging);
  auto removeStaging = [&] { fs::remove_all(staging, ignored); };
  try {
    // The staging folder holds a copy of the databases: keep it the user's alone.
    fs::permissions(work, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(staging, fs::perms::owner_all, fs::perm_options::replace);
    for (const auto& e : entries) {
      fs::path dest = staging / e.rel;
      fs::create_directories(dest.parent_path());
      if (e.sqlite) {
        auto r = run("/usr/bin/sqlite3", {"-readonly", e.source.string(), backupCommand(dest)}, staging);
        if (r.status != 0) throw PackError::failed("sqlite3 " + e.rel + ": " + r.text);
      } else {
        fs::create_symlink(e.source, dest);
      }
    }
    fs::create_directories(inbox);
  } catch (...) {
    removeStaging();
    throw;
  }

  fs::remove(partial, ignored);
  auto r = run("/usr/bin/zip", {"-q", "-r", "-X", partial.string(), "."}, staging);
  if (r.status != 0) {
    fs::remove(partial, ignored);
    removeStaging();
    throw PackError::failed("zip: " + r.text);
  }

  try {
    if (fs::exists(fs::symlink_status(final))) fs::remove(final);
  } catch (...) {
    removeStaging();
    throw;
  }
  std::error_code moved;
  fs::rename(partial, final, moved);
  if (moved) {
    // Another volume: copy beside the final name first, so the guest never sees half an archive.
    fs::path copying = inbox / ("." + zipName(id) + ".partial");
    try {
      fs::copy_file(partial, copying, fs::copy_options::overwrite_existing);
      fs::rename(copying, final);
    } catch (...) {
      fs::remove(copying, ignored);
      removeStaging();
      throw;
    }
    fs::remove(partial, ignored);
  }
  removeStaging();
  return final;
}

}  // namespace tavrin::TavrinBringFromMac
