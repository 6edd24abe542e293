#pragma once
// Which files on this computer make up an agent's data (the plan), what a scan
// reports of them, and packing a plan into one zip archive for the guest.
// Any thread: the bring job scans and packs on workers.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin::TavrinBringFromMac {

namespace fs = std::filesystem;

inline const std::vector<std::string> sources = {"hermes", "claude-code"};
const std::set<std::string>& skillExtensions();
const std::set<std::string>& skippedDirs();
inline constexpr int64_t maxSkillFile = 1048576;
inline constexpr int64_t reserveBytes = 3221225472;  // 3 GiB kept free beyond the packing itself

// One file to bring.
struct Entry {
  std::string rel;      // path inside the archive, "/"-separated
  fs::path source;      // the file on this computer
  bool sqlite = false;  // copied with sqlite3's backup instead of linked
  int64_t size = 0;
  bool operator==(const Entry&) const = default;
};

// One source's summary for the guest.
struct Found {
  std::string id;
  std::string label;
  int64_t chats = 0;
  int64_t skills = 0;
  int64_t memories = 0;
  int64_t projects = 0;
  int64_t bytes = 0;
  nlohmann::json json() const;
};

struct WalkedFile {
  std::string rel;
  fs::path url;
  int64_t size = 0;
};

fs::path folder(const std::string& id, const fs::path& home);
std::string label(const std::string& id);
std::string zipName(const std::string& id);
// Whether a file name looks like it holds a secret (case-insensitive, anywhere in it).
bool looksSecret(const std::string& name);
// The size of a regular file that is not a symbolic link; absent otherwise.
std::optional<int64_t> isFile(const fs::path& url);
// Regular files below dir (not hidden, not links, not inside skipped folders), with
// paths relative to root, sorted by that path. Never follows a symbolic link.
std::vector<WalkedFile> files(const fs::path& under, const fs::path& root);
std::vector<Entry> skillFiles(const fs::path& dir, const fs::path& root);
// The source folder, and Hermes's cron folder, may each be a link to a folder of this
// user's; no link below them is followed.
std::vector<Entry> plan(const std::string& id, const fs::path& home);
// Top-level Hermes sessions in the database, read-only through /usr/bin/sqlite3.
std::optional<int64_t> hermesChats(const fs::path& database);

using ChatCount = std::function<std::optional<int64_t>(const fs::path&)>;
std::vector<Found> scan(const fs::path& home, const ChatCount& chatCount);

// Packing.

class PackError : public std::runtime_error {
 public:
  enum class Kind { noRoom, failed, nothing };
  static PackError noRoom(int64_t missing);
  static PackError failed(const std::string& text);
  static PackError nothing();
  Kind kind() const { return kind_; }
  int64_t missingBytes() const { return missing_; }
  std::string text() const { return what(); }  // for the log
  std::string plain() const;                   // for the user

 private:
  PackError(Kind kind, int64_t missing, const std::string& text)
      : std::runtime_error(text), kind_(kind), missing_(missing) {}
  Kind kind_;
  int64_t missing_;
};

struct ToolResult {
  int32_t status = 0;
  std::string text;  // the last 300 characters of standard error
};
using ToolRunner = std::function<ToolResult(const std::string& path, const std::vector<std::string>& args,
                                            const fs::path& folder)>;
ToolResult runTool(const std::string& path, const std::vector<std::string>& args, const fs::path& folder);

// The .backup command for sqlite3 that writes to dest, dest quoted as sqlite3's
// command parser reads it.
std::string backupCommand(const fs::path& dest);

// Packs the plan of id into inbox/zipName(id) by way of work/id and the partial
// archive work/.id.zip.partial. Throws PackError or a file-system error.
fs::path pack(const std::string& id, const fs::path& home, const fs::path& inbox, const fs::path& work,
              std::optional<int64_t> freeBytes, const ToolRunner& run);

}  // namespace tavrin::TavrinBringFromMac
